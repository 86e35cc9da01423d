// The chat text, tool group and avatar components in Debian's Chromium (driven by playwright-core), on a
// test-only harness page built by Vite from e2e/harness and served from loopback under the page's own
// content security policy.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { build } from "vite";
import { checkAxe, shots, withPageServer } from "./support.mjs";

const webDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..");
const harnessDir = path.join(webDir, "e2e", "harness");

const kTypes = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };

let outDir;

function csp(html) {
  return /<meta\s+http-equiv="Content-Security-Policy"\s+content="([^"]*)"/.exec(html)?.[1];
}

// Builds the harness page into a fresh folder and serves that folder on loopback.
async function serveHarness() {
  outDir = fs.mkdtempSync(path.join(os.tmpdir(), "quorvia-harness-"));
  await build({
    configFile: path.join(webDir, "vite.config.ts"),
    root: harnessDir,
    logLevel: "error",
    build: { outDir, emptyOutDir: true },
  });
  const server = http.createServer((request, response) => {
    const name = new URL(request.url, "http://x").pathname;
    const file = path.join(outDir, name === "/" ? "index.html" : path.normalize(name));
    if (!file.startsWith(outDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
      response.writeHead(404).end();
      return;
    }
    response.writeHead(200, { "content-type": kTypes[path.extname(file)] ?? "application/octet-stream" });
    fs.createReadStream(file).pipe(response);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    base: `http://127.0.0.1:${server.address().port}`,
    stop: () => {
      server.close();
      fs.rmSync(outDir, { recursive: true, force: true });
    },
  };
}

const suite = withPageServer({ before, after }, serveHarness);

// A harness page showing the sections in `only`; page errors fail the test at its end. Opened windows are
// recorded in `window.__opened` instead of opening.
async function harness(t, only, { dark = false, height = 900, width = 1000 } = {}) {
  const page = await suite.newPage(t, { viewport: { width, height } });
  await page.addInitScript(() => {
    window.__opened = [];
    window.open = (url) => {
      window.__opened.push(String(url));
      return null;
    };
  });
  const query = new URLSearchParams();
  if (only) query.set("only", only);
  if (dark) query.set("dark", "");
  await page.goto(`${suite.server.base}/?${query}`);
  return page;
}

// Waits until the chart in section `id` has drawn and told its full height.
async function chartDrawn(page, id) {
  await page.getByTestId(id).locator("iframe").contentFrame().locator("svg rect").first().waitFor();
  await page.waitForFunction((id) => {
    const frame = document.querySelector(`[data-testid="${id}"] iframe`);
    // The harness's charts are taller than 100 px; a frame being resized may report less for a moment.
    return frame && frame.getBoundingClientRect().height > 100;
  }, id);
}

test("the harness runs under the page's own content security policy", () => {
  const page = fs.readFileSync(path.join(webDir, "index.html"), "utf8");
  const built = fs.readFileSync(path.join(outDir, "index.html"), "utf8");
  assert.ok(csp(page));
  assert.equal(csp(built), csp(page));
  // The chart library is a page file of its own, named as the other assets are.
  assert.ok(fs.readdirSync(path.join(outDir, "assets")).some((f) => /^d3\.min-[\w-]{8}\.js$/.test(f)));
});

test("raw HTML and script links in an answer or an e-mail body create nothing and run nothing", async (t) => {
  const page = await harness(t, "answer,emails");
  const answer = page.getByTestId("answer");
  await answer.getByText("friend").waitFor();
  // Raw HTML is shown as the text it is.
  await answer.getByText(`Hello <img src=x onerror="window.__pwned='answer'"> there,`).waitFor();
  assert.equal(await answer.locator("img").count(), 0);
  assert.equal(await page.locator('[href^="javascript" i], [src="x"]').count(), 0);
  await answer.locator("a", { hasText: /^a$/ }).click();
  await answer.getByText("mail", { exact: true }).click();
  await answer.getByRole("link", { name: "web" }).click();
  assert.deepEqual(await page.evaluate(() => window.__opened), ["https://example.test/page"]);
  assert.equal(new URL(page.url()).origin, suite.server.base);
  // A fenced block of another language is an ordinary code block.
  assert.equal(await answer.locator("pre code").textContent(), "select 1;\n");
  // The footnotes' heading is there for screen readers only.
  const heading = await answer.getByRole("heading", { name: "Footnotes" }).boundingBox();
  assert.ok(heading.width <= 1 && heading.height <= 1, JSON.stringify(heading));
  await answer.getByText("The note.").waitFor();

  const emails = page.getByTestId("emails");
  await emails.getByText("3 emails").waitFor();
  // The rows are a list without bullets, for all that they sit in an answer's text.
  const rows = await emails
    .locator("li")
    .evaluateAll((items) => items.map((li) => [getComputedStyle(li).listStyleType, getComputedStyle(li.parentElement).paddingLeft]));
  assert.deepEqual(rows, [
    ["none", "0px"],
    ["none", "0px"],
    ["none", "0px"],
  ]);
  await emails.getByRole("button", { name: /Quarterly numbers/ }).click();
  await emails.getByText("see below").waitFor();
  assert.equal(await emails.locator("img").count(), 0);
  await emails.getByText("click", { exact: true }).click();
  await emails.getByRole("link", { name: "Open the original email" }).click();
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.deepEqual(await page.evaluate(() => window.__opened.slice(1)), ["https://mail.example.test/1"]);
  // At most one row is open; a row without a body says so.
  await emails.getByRole("button", { name: /\(no subject\)/ }).click();
  await emails.getByText("The agent did not include this email's text.").waitFor();
  assert.equal(await emails.getByRole("button", { expanded: true }).count(), 1);
  await checkAxe(page);
});

test("a chart draws in a frame that runs scripts only, at a clamped height", async (t) => {
  const page = await harness(t, "chart,chart-small,chart-tall,chart-script,chart-escape");
  const frame = (id) => page.getByTestId(id).locator('iframe[aria-label="Chart"]');
  await frame("chart").contentFrame().locator("svg rect").first().waitFor();
  assert.equal(await frame("chart").getAttribute("sandbox"), "allow-scripts");
  assert.equal(await frame("chart").contentFrame().locator("svg rect").count(), 6);

  const heightOf = (id, want) =>
    page.waitForFunction(
      ([id, want]) => {
        const el = document.querySelector(`[data-testid="${id}"] iframe`);
        return el && el.getBoundingClientRect().height === want;
      },
      [id, want],
    );
  await heightOf("chart-small", 24);
  await heightOf("chart-tall", 900);

  // A closing script tag in the chart's code is escaped, so the code still runs whole.
  await frame("chart-script").contentFrame().locator("#root").getByText("</script><b>still running</b>").waitFor();

  // The frame cannot reach the page: the attempt fails inside the frame and the page is untouched.
  await page
    .getByTestId("chart-escape")
    .getByText(/The chart could not be drawn: .+/)
    .waitFor();
  assert.equal(await page.getByText("reached", { exact: true }).count(), 0);
});

test("a chart whose code throws shows the error and keeps the code readable", async (t) => {
  const page = await harness(t, "chart-throws");
  const box = page.getByTestId("chart-throws");
  await box.getByText("The chart could not be drawn: boom at line 1").waitFor();
  assert.equal(await box.locator("iframe").count(), 0);
  await box.getByText("Show the chart's code").click();
  await box.locator("pre").getByText('throw new Error("boom at line 1");').waitFor();
});

test("tool groups fold calls and show JSON arrays as numbered key/value grids", async (t) => {
  const page = await harness(t, "tools-json,tools-pending,tools-single");
  const group = page.getByTestId("tools-json");
  const header = group.getByRole("button", { name: /Used 5 tools/ });
  assert.match(await header.textContent(), /· 1 failed.*query_rows, list_items, fetch_page, later$/);
  await header.click();
  assert.equal(await header.getAttribute("aria-expanded"), "true");

  const rows = group.getByRole("button", { name: /^(query_rows|list_items|fetch_page|later)/ });
  assert.equal(await rows.count(), 5);
  await rows.nth(0).click();
  const list = group.locator("ol");
  assert.equal(await list.locator("> li").count(), 2);
  assert.deepEqual(await list.locator("> li").first().locator("span").allTextContents(), ["id", "1", "name", "Ann", "tags", '["a"]']);
  await rows.nth(1).click();
  assert.equal(await group.locator("pre").first().textContent(), "[]");
  await rows.nth(3).click();
  assert.equal(await group.locator("pre").last().textContent(), '{\n  "count": 2,\n  "ok": true,\n  "note": null\n}');
  assert.equal(await rows.nth(4).isDisabled(), true);
  assert.match(await rows.nth(4).textContent(), /later\s*not run$/);
  assert.match(await rows.nth(2).textContent(), /fetch_page\s*failed$/);

  const pending = page.getByTestId("tools-pending");
  await pending.getByRole("button", { name: /Used 2 tools/ }).click();
  for (const name of ["first", "second"]) assert.equal(await pending.getByRole("button", { name }).isDisabled(), true);

  // A single step is its row alone; its Markdown output drops the image note, and only web links are links.
  const single = page.getByTestId("tools-single");
  await single.getByRole("button", { name: "browser.screenshot", exact: true }).click();
  await single.getByRole("heading", { name: "Page" }).waitFor();
  assert.equal(await single.getByText("image attached").count(), 0);
  assert.deepEqual(await single.getByRole("link").evaluateAll((links) => links.map((a) => a.getAttribute("href"))), [
    "https://example.test/",
  ]);
  await single.getByRole("img", { name: "Image returned by browser.screenshot" }).waitFor();
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "tool-groups.png"), fullPage: true });
});

test("avatars draw images, emojis, initials and presence dots", async (t) => {
  const page = await harness(t, "avatars,picker");
  const avatars = page.getByTestId("avatars");
  const sizeOf = (locator) => locator.evaluate((el) => [el.getBoundingClientRect().width, el.getBoundingClientRect().height]);
  assert.deepEqual(await sizeOf(avatars.getByRole("img", { name: "Online" })), [9, 9]);
  assert.deepEqual(await sizeOf(avatars.getByRole("img", { name: "Offline" })), [8, 8]);
  assert.equal(await avatars.getByRole("img", { name: "Robo avatar" }).textContent(), "🦾");
  assert.match(await avatars.getByRole("img", { name: "Plain avatar" }).getAttribute("src"), /quorvia-icon/);
  assert.equal(await avatars.getByRole("img", { name: "émile avatar" }).textContent(), "É");
  assert.equal(await avatars.getByRole("img", { name: "agent avatar" }).locator("svg").count(), 1);

  const picker = page.getByTestId("picker");
  await page.evaluate(() => (window.__failApply = true));
  await picker.getByRole("button", { name: "Change" }).click();
  const dialog = page.getByRole("dialog");
  assert.equal(await dialog.getByRole("textbox", { name: "Avatar emoji" }).inputValue(), "🤖");
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "avatar-picker.png") });
  // The ringed current emoji applies again; a failing apply keeps the dialog open with the problem.
  await dialog.getByRole("button", { name: "Use 🤖" }).click();
  await dialog.getByText("The agent could not be saved.").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Use 🤖" }).isEnabled(), true);

  // A typed emoji applies trimmed on Enter and closes the dialog; "Use default" shows only while one is set.
  await page.evaluate(() => (window.__failApply = false));
  const field = dialog.getByRole("textbox", { name: "Avatar emoji" });
  await field.fill("  ");
  assert.equal(await dialog.getByRole("button", { name: "Use", exact: true }).isDisabled(), true);
  await field.fill(" 🦊 ");
  await field.press("Enter");
  await dialog.waitFor({ state: "detached" });
  await picker.getByRole("img", { name: "Ann avatar" }).getByText("🦊").waitFor();
  await picker.getByRole("button", { name: "Change" }).click();
  await dialog.getByRole("button", { name: "Use default" }).click();
  await dialog.waitFor({ state: "detached" });
  await picker.getByRole("button", { name: "Change" }).click();
  assert.equal(await dialog.getByRole("button", { name: "Use default" }).count(), 0);
  assert.deepEqual(await page.evaluate(() => window.__applied), ["🤖", "🦊", ""]);
});

test("an uploaded picture becomes a 96 px JPEG of its middle band", async (t) => {
  const page = await harness(t, "picker");
  // A portrait picture, 200 x 400: red on top, green in the middle half, blue below.
  const png = await page.evaluate(() => {
    const canvas = document.createElement("canvas");
    canvas.width = 200;
    canvas.height = 400;
    const c = canvas.getContext("2d");
    c.fillStyle = "#f00";
    c.fillRect(0, 0, 200, 100);
    c.fillStyle = "#0f0";
    c.fillRect(0, 100, 200, 200);
    c.fillStyle = "#00f";
    c.fillRect(0, 300, 200, 100);
    return canvas.toDataURL("image/png").split(",")[1];
  });
  await page.getByTestId("picker").getByRole("button", { name: "Change" }).click();
  const chooser = page.waitForEvent("filechooser");
  await page.getByRole("button", { name: "Upload image…" }).click();
  await (await chooser).setFiles({ name: "tall.png", mimeType: "image/png", buffer: Buffer.from(png, "base64") });
  await page.getByRole("dialog").waitFor({ state: "detached" });
  const applied = await page.evaluate(() => window.__applied[0]);
  assert.match(applied, /^data:image\/jpeg;base64,/);
  const look = await page.evaluate(async (src) => {
    const image = new Image();
    image.src = src;
    await image.decode();
    const canvas = document.createElement("canvas");
    canvas.width = image.width;
    canvas.height = image.height;
    const c = canvas.getContext("2d");
    c.drawImage(image, 0, 0);
    const at = (x, y) => [...c.getImageData(x, y, 1, 1).data.slice(0, 3)].map((v) => (v > 128 ? 1 : 0)).join("");
    return { size: [image.width, image.height], top: at(48, 2), bottom: at(48, 93) };
  }, applied);
  assert.deepEqual(look, { size: [96, 96], top: "010", bottom: "010" });
  // With a picture set, the emoji field starts empty.
  await page.getByTestId("picker").getByRole("button", { name: "Change" }).click();
  assert.equal(await page.getByRole("textbox", { name: "Avatar emoji" }).inputValue(), "");
  await page.getByRole("button", { name: "Cancel" }).click();

  // A picture that cannot be decoded says so.
  await page.getByTestId("picker").getByRole("button", { name: "Change" }).click();
  const again = page.waitForEvent("filechooser");
  await page.getByRole("button", { name: "Upload image…" }).click();
  await (await again).setFiles({ name: "bad.png", mimeType: "image/png", buffer: Buffer.from("not a picture") });
  await page.getByRole("dialog").getByText("Could not read the image.").waitFor();
});

test("a chart, a calendar and a tool group read well together", async (t) => {
  // Tall enough for one screen: a full-page capture resizes the view, and the chart frame with it.
  const page = await harness(t, "chart,calendar,tools-json", { height: 1250 });
  await chartDrawn(page, "chart");
  const calendar = page.getByTestId("calendar");
  await calendar.getByText("Week of 2 March").waitFor();
  await calendar.getByText("Offsite").waitFor();
  // An evening event stretches the hour grid to 22:00; it still starts at 08:00.
  await calendar.getByRole("link", { name: "Release" }).waitFor();
  const hours = await calendar.getByText(/^\d+ [AP]M$/).allTextContents();
  assert.deepEqual([hours.length, hours[0], hours.at(-1)], [14, "8 AM", "9 PM"]);
  await calendar.getByRole("link", { name: "Open the calendar" }).waitFor();
  await page
    .getByTestId("tools-json")
    .getByRole("button", { name: /Used 5 tools/ })
    .click();
  await checkAxe(page);
  if (shots) {
    await page.screenshot({ path: path.join(shots, "rich-light.png") });
    const dark = await harness(t, "chart,calendar,tools-json", { dark: true, height: 1250 });
    await chartDrawn(dark, "chart");
    await dark
      .getByTestId("tools-json")
      .getByRole("button", { name: /Used 5 tools/ })
      .click();
    await dark.screenshot({ path: path.join(shots, "rich-dark.png") });
  }
});

test("a week wider than its space scrolls sideways from the keyboard; one that fits is no tab stop", async (t) => {
  // 480 px is about a thread's side panel; the week needs 520.
  for (const [width, scrolls] of [
    [480, true],
    [1000, false],
  ]) {
    const page = await harness(t, "calendar-plain", { width });
    const calendar = page.getByTestId("calendar-plain");
    await calendar.getByText("Offsite").waitFor();
    const area = calendar.locator(".overflow-x-auto");
    if (scrolls) {
      await calendar.locator('.overflow-x-auto[tabindex="0"]').waitFor();
      await area.focus();
      await page.keyboard.press("ArrowRight");
      await area.evaluate((el) => new Promise((resolve) => (el.scrollLeft > 0 ? resolve() : el.addEventListener("scroll", resolve))));
      if (shots) await page.screenshot({ path: path.join(shots, "calendar-narrow.png") });
    } else {
      assert.equal(await area.getAttribute("tabindex"), null);
    }
    await checkAxe(page);
  }
});
