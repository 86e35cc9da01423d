// The page's drop-down box in the window's engine, in both themes: reached with Tab it wears the ring that a
// button reached with Tab wears, and its arrow reads at 4.5:1 or more on the box's ground.
import { test } from "node:test";
import assert from "node:assert/strict";
import { By, Key } from "selenium-webdriver";
import { callRoute, located, pageInWebKit } from "../support.mjs";

// The focused element's tag and label, its outline, and, for a select, its arrow's colour and its ground (the
// first ancestor-or-self background that is not transparent).
const focused = () => {
  const element = document.activeElement;
  const style = getComputedStyle(element);
  let ground = "";
  for (let e = element; e && !ground; e = e.parentElement) {
    const colour = getComputedStyle(e).backgroundColor;
    if (colour !== "transparent" && colour !== "rgba(0, 0, 0, 0)") ground = colour;
  }
  const arrow = /stroke=(?:'|%27|\\")?(?:%23|#)([0-9a-fA-F]{6})/.exec(style.backgroundImage);
  return {
    tag: element.tagName.toLowerCase(),
    label: element.getAttribute("aria-label") ?? "",
    ring: `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor} ${style.outlineOffset}`,
    arrow: arrow ? `#${arrow[1].toLowerCase()}` : "",
    ground,
  };
};

// WCAG's contrast ratio of two colours given as "#rrggbb" or "rgb(r, g, b)".
function contrast(a, b) {
  const channels = (c) =>
    c.startsWith("#") ? [1, 3, 5].map((i) => parseInt(c.slice(i, i + 2), 16)) : c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
  const luminance = (c) => {
    const [r, g, bl] = channels(c).map((v) => {
      const s = v / 255;
      return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

test("a drop-down box reached with Tab wears the buttons' ring and a readable arrow, in both themes", async (t) => {
  const { base, wd } = await pageInWebKit(t);
  for (const theme of ["dark", "light"]) {
    await t.test(theme, async () => {
      await callRoute(base, "PUT", "/api/v1/config/appearance", { theme });
      await wd.get(`${base}/#/settings/system`);
      await wd.wait(located(By.css('select[aria-label="Language"]:enabled')), 120000);
      const want = theme === "dark" ? "true" : "false";
      await wd.wait(async () => String(await wd.executeScript(() => document.documentElement.classList.contains("dark"))) === want, 120000);
      // Tab from the top of the page: the first stop is a button of the rail, and the box comes later.
      await wd.executeScript(() => document.activeElement?.blur());
      let button;
      let select;
      for (let i = 0; i < 80 && !select; ++i) {
        await wd.actions().sendKeys(Key.TAB).perform();
        const mark = await wd.executeScript(focused);
        if (mark.tag === "button" && !button) button = mark;
        if (mark.tag === "select" && mark.label === "Language") select = mark;
      }
      assert.ok(button, "Tab reached a button");
      assert.ok(select, "Tab reached the language box");
      assert.doesNotMatch(button.ring, /^none /);
      assert.equal(select.ring, button.ring);
      assert.notEqual(select.arrow, "");
      const ratio = contrast(select.arrow, select.ground);
      assert.ok(ratio >= 4.5, `arrow ${select.arrow} on ${select.ground}: ${ratio.toFixed(2)}:1`);
    });
  }
});
