// Helpers shared by the page's browser tests.
import assert from "node:assert/strict";

// A page in a fresh context of `browser`; page errors fail the test `t` at its end, when the context closes.
export async function openPage(browser, t, options = {}) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 }, ...options });
  const page = await context.newPage();
  page.setDefaultTimeout(10000);
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  t.after(async () => {
    await context.close();
    assert.deepEqual(errors, []);
  });
  return page;
}
