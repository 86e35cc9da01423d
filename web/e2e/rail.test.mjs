// The navigation rail in Chromium against page_server: its labels in every language, and the person's
// picture on the profile button.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { callRoute, newPage, shots, withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, []);

const api = (method, route, body) => callRoute(suite.server.base, method, route, body);

// A text of the page's language tables, as the page shows it.
function text(language, file, key) {
  const table = JSON.parse(fs.readFileSync(new URL(`../src/i18n/${language}/${file}.json`, import.meta.url), "utf8"));
  return table[key];
}

// With QUORVIA_PAGE_SHOTS, the rail as it is and in the other theme.
async function shoot(page, name) {
  if (!shots) return;
  const clip = { x: 0, y: 0, width: 240, height: 700 };
  await page.screenshot({ path: path.join(shots, `${name}.png`), clip });
  await page.evaluate(() => document.documentElement.classList.toggle("dark"));
  await page.screenshot({ path: path.join(shots, `${name}-other-theme.png`), clip });
  await page.evaluate(() => document.documentElement.classList.toggle("dark"));
}

test("every rail label stays inside the rail, clear of its edges, in all five languages", async (t) => {
  t.after(() => api("PUT", "/api/v1/config/system-settings", { language: "" }));
  await api("PUT", "/api/v1/profile", { display_name: "Ann Lee", avatar: "🦊" });
  for (const language of ["en", "fr", "ja", "zh-CN", "zh-TW"]) {
    await api("PUT", "/api/v1/config/system-settings", { language });
    const page = await newPage(suite.browser, t, { viewport: { width: 1024, height: 700 } });
    await page.goto(`${suite.server.base}/#/skills`);
    const rail = page.getByRole("navigation", { name: text(language, "sideNav", "primaryNav") });
    const profile = text(language, "profile", "open").replace("{{name}}", "Ann Lee");
    await rail.getByRole("button", { name: profile, exact: true }).waitFor();
    // Where each entry's drawing ends up: its icon and its label, wherever the label runs.
    const boxes = await rail.evaluate((nav) => {
      const edge = nav.getBoundingClientRect();
      return [...nav.querySelectorAll("button:not([aria-label]):not([role])")].map((button) => {
        const range = document.createRange();
        range.selectNodeContents(button);
        const box = range.getBoundingClientRect();
        return { text: button.textContent, left: box.left - edge.left, right: edge.right - box.right };
      });
    });
    assert.equal(boxes.length, 4, language);
    for (const box of boxes) assert.ok(box.left >= 4 && box.right >= 4, `${language}: ${JSON.stringify(box)}`);
    await shoot(page, `rail-${language}`);
    await page.context().close();
  }
});
