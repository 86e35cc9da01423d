// The profile screen and the System tab along their main roads in the window's engine: WebKitGTK's
// MiniBrowser under WebKitWebDriver, against page_server; what they save is read back from the backend.
import { test } from "node:test";
import { By, Key } from "selenium-webdriver";
import { callRoute, located, pageInWebKit } from "../support.mjs";

test("the display name and the language are changed in the window's engine", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  const api = (method, route, body) => callRoute(base, method, route, body);
  const stored = (route, check) => wd.wait(async () => check(await api("GET", route)), 120000);

  // The display name, saved with Enter.
  await wd.get(`${base}/#/profile`);
  const field = await wd.wait(located(By.css('input[id="profile-display-name"]:enabled')), 120000);
  // Typed over, as a person would: WebDriver's clear empties the field without an event the page hears, so a
  // render before the typing put the old name back in front of it.
  await field.sendKeys(Key.chord(Key.CONTROL, "a"));
  await field.sendKeys("Ann in WebKit", Key.ENTER);
  await stored("/api/v1/profile", (p) => p.display_name === "Ann in WebKit");
  await wd.wait(located(By.xpath('//*[normalize-space()="Profile saved."]')), 120000);

  // The language: the page turns French and the choice is stored.
  await wd.get(`${base}/#/settings/system`);
  const menu = await wd.wait(located(By.css('select[aria-label="Language"]:enabled')), 120000);
  await menu.findElement(By.css('option[value="fr"]')).click();
  await wd.wait(located(By.xpath('//h2[normalize-space()="Langue"]')), 120000);
  await stored("/api/v1/config/system-settings", (s) => s.language === "fr");
});
