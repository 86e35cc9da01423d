// The Settings screen's AI Providers tab in Chromium against page_server: the order of the cards by region,
// key cards, the local model server card against an OpenAI-compatible server listing nine models, the
// Alibaba Cloud card, keyboard use and the names of its controls.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { answerQuestion, callRoute, checkAxe, newPage as openPage, shots, withPageServer } from "./support.mjs";

let localModels; // the local model server's base address

const suite = withPageServer({ before, after }, ["--local-models"], async () => {
  localModels = /local_models url=(\S+)/.exec(suite.server.output())[1];
});

const api = (method, route, body) => callRoute(suite.server.base, method, route, body);

// The tab, with the count of provider-change events the page raised kept in window.providerChanges.
async function open(t, options = {}) {
  const page = await openPage(suite.browser, t, { timezoneId: "America/New_York", locale: "en-US", ...options });
  await page.addInitScript(() => {
    window.providerChanges = 0;
    window.addEventListener("quorvia:ai-providers-changed", () => (window.providerChanges += 1));
  });
  await page.goto(`${suite.server.base}/#/settings/ai-providers`);
  await page.locator("[data-column='2'] section").first().waitFor();
  return page;
}

const card = (page, title) => page.getByRole("region", { name: title, exact: true });
const isCall = (method, tail) => (r) => r.url().endsWith(tail) && r.request().method() === method;
const titles = (page, column) => page.locator(`[data-column='${column}'] section h2`).allTextContents();

test("the second column puts the person's regional providers first", async (t) => {
  const cases = [
    [{ timezoneId: "Asia/Tokyo" }, ["Sakana AI", "Sakura AI Engine"]],
    [{ timezoneId: "Europe/Paris" }, ["Mistral AI"]],
    [{ timezoneId: "UTC", locale: "fr-FR" }, ["Mistral AI"]],
    // A real zone outside the table decides alone: the answer's order, whatever the language.
    [{ timezoneId: "America/New_York", locale: "ja-JP" }, ["Alibaba Cloud (Qwen)", "DeepSeek"]],
  ];
  for (const [options, head] of cases) {
    const page = await open(t, options);
    const second = await titles(page, 2);
    assert.deepEqual(second.slice(0, head.length), head, JSON.stringify(options));
    assert.equal(second.length, 5);
    assert.equal((await titles(page, 1)).length, 4);
  }
});

test("a key card saves a key as typed, never a blank one, and leaves the other cards alone", async (t) => {
  const page = await open(t);
  const openai = card(page, "OpenAI");
  const deepseek = card(page, "DeepSeek");
  const field = openai.getByLabel("OpenAI API key");
  const save = openai.getByRole("button", { name: "Save" });
  assert.equal(await field.getAttribute("placeholder"), "sk-…");
  await openai.getByText("Not set").waitFor();

  // Half-typed text in another card survives the save.
  await deepseek.getByLabel("DeepSeek API key").fill("sk-half");
  await field.fill("   ");
  assert.equal(await save.isDisabled(), true);

  // Enter in the field saves; the key goes as typed (the backend trims it).
  await field.fill("  sk-test-1  ");
  const put = page.waitForResponse(isCall("PUT", "/ai-providers/openai"));
  await field.press("Enter");
  assert.deepEqual((await put).request().postDataJSON(), { api_key: "  sk-test-1  " });
  await openai.getByText("Key saved", { exact: true }).waitFor();
  await openai.getByText("Saved and encrypted.").waitFor();
  assert.equal(await field.inputValue(), "");
  assert.equal(await field.getAttribute("placeholder"), "Enter a new key to replace the saved one");
  assert.equal(await page.evaluate(() => window.providerChanges), 1);
  assert.equal(await deepseek.getByLabel("DeepSeek API key").inputValue(), "sk-half");
  // Typing again hides the note.
  await field.fill("x");
  await openai
    .getByText("No key stored.")
    .or(openai.getByText(/^Last changed /))
    .waitFor();

  // A refused key: the backend's sentence in the card, the row as it was.
  await field.fill("sk with blanks");
  await openai.getByRole("button", { name: "Replace" }).click();
  await openai.getByRole("alert").waitFor();
  await openai.getByText("Key saved", { exact: true }).waitFor();

  // Removal asks first.
  await openai.getByRole("button", { name: "Remove" }).click();
  assert.equal(await answerQuestion(page, true), "Remove the OpenAI API key from this machine? This cannot be undone.");
  await openai.getByText("Not set").waitFor();
  await openai.getByText("No key stored.").waitFor();
  assert.equal((await api("GET", "/api/v1/config/ai-providers")).rows.find((r) => r.provider === "openai").configured, false);
  assert.equal(await page.evaluate(() => window.providerChanges), 2);
});

test("the local model server card tests, saves, clears its key and disconnects", async (t) => {
  const page = await open(t);
  const local = card(page, "Local model");
  const address = local.getByLabel("Local model server address");
  const test = local.getByRole("button", { name: "Test" });
  assert.equal(await address.getAttribute("placeholder"), "http://localhost:11434/v1");
  assert.equal(await test.isDisabled(), true);

  await address.fill(localModels);
  const tested = page.waitForResponse(isCall("POST", "/ai-providers/local/test"));
  await test.click();
  assert.deepEqual((await tested).request().postDataJSON(), { base_url: localModels });
  await local.getByRole("status").getByText("Found 9 models: a, b, c, d, e, f, …").waitFor();
  if (shots) await local.screenshot({ path: path.join(shots, "providers-local.png") });
  // A preset sets the address and drops the old answer.
  await local.getByRole("button", { name: "LM Studio" }).click();
  assert.equal(await address.inputValue(), "http://localhost:1234/v1");
  assert.equal(await local.getByRole("status").count(), 0);

  // Save with a key, then clear only the key.
  await address.fill(localModels);
  await local.getByLabel("Local model server API key").fill("local-key");
  await local.getByRole("button", { name: "Save" }).click();
  await local.getByText("Connected").waitFor();
  await local.getByText("Saved. Its models now appear in the Chat tab's model picker.").waitFor();
  assert.equal(
    await local.getByLabel("Local model server API key").getAttribute("placeholder"),
    "Key saved — type a new one to replace it",
  );
  const cleared = page.waitForResponse(isCall("PUT", "/ai-providers/local"));
  await local.getByRole("button", { name: "Clear key" }).click();
  assert.deepEqual((await cleared).request().postDataJSON(), { base_url: localModels, api_key: "" });
  await local.getByRole("button", { name: "Clear key" }).waitFor({ state: "detached" });
  assert.equal(await address.inputValue(), localModels);
  const row = (await api("GET", "/api/v1/config/ai-providers")).rows.find((r) => r.provider === "local");
  assert.deepEqual([row.configured, row.has_key, row.base_url], [true, false, localModels]);
  await local.getByRole("button", { name: "Update" }).waitFor();

  await local.getByRole("button", { name: "Disconnect" }).click();
  await answerQuestion(page, true);
  await local.getByText("Not connected.").waitFor();
  assert.equal(await address.inputValue(), "");
});

test("testing another address sends only a typed key", async (t) => {
  await api("PUT", "/api/v1/config/ai-providers/local", { base_url: localModels, api_key: "stored-key" });
  t.after(() => api("DELETE", "/api/v1/config/ai-providers/local"));
  const page = await open(t);
  const local = card(page, "Local model");
  const address = local.getByLabel("Local model server address");
  await address.fill("http://127.0.0.1:9/v1");
  const tested = page.waitForResponse(isCall("POST", "/ai-providers/local/test"));
  await local.getByRole("button", { name: "Test" }).click();
  const sent = (await tested).request().postDataJSON();
  assert.deepEqual(sent, { base_url: "http://127.0.0.1:9/v1" });
  // The server's answer, shown as any failed test.
  const line = local.getByRole("status");
  await line.waitFor();
  assert.match(await line.getAttribute("class"), /red/);

  // Blanks in the key field are no key: saving keeps the stored one.
  await address.fill(localModels);
  await local.getByLabel("Local model server API key").fill("   ");
  const put = page.waitForResponse(isCall("PUT", "/ai-providers/local"));
  await local.getByRole("button", { name: "Update" }).click();
  assert.deepEqual((await put).request().postDataJSON(), { base_url: localModels });
  await local.getByRole("button", { name: "Clear key" }).waitFor();
});

test("the Alibaba Cloud card builds its address from the region and the workspace", async (t) => {
  const japan = "https://ws-9.ap-northeast-1.maas.aliyuncs.com/compatible-mode/v1";
  await api("PUT", "/api/v1/config/ai-providers/alibaba", { base_url: japan, api_key: "sk-ali" });
  t.after(() => api("DELETE", "/api/v1/config/ai-providers/alibaba"));
  const page = await open(t);
  const alibaba = card(page, "Alibaba Cloud (Qwen)");
  const region = alibaba.getByLabel("Alibaba Cloud region");
  const workspace = alibaba.getByLabel("Alibaba Cloud workspace ID");
  assert.equal(await region.inputValue(), "ap-northeast-1");
  assert.equal(await workspace.inputValue(), "ws-9");
  await alibaba.getByText(japan).waitFor();

  // An underscore: marked invalid, no address, nothing to test or save.
  await workspace.fill("ws_9");
  assert.equal(await workspace.getAttribute("aria-invalid"), "true");
  if (shots) await alibaba.screenshot({ path: path.join(shots, "providers-alibaba.png") });
  assert.equal(await alibaba.getByText(/maas\.aliyuncs\.com/).count(), 0);
  assert.equal(await alibaba.getByRole("button", { name: "Test" }).isDisabled(), true);
  assert.equal(await alibaba.getByRole("button", { name: "Update" }).isDisabled(), true);

  // With the key stored, another region saves without typing it again.
  await region.selectOption("cn-hongkong");
  await workspace.fill("ws-1");
  const put = page.waitForResponse(isCall("PUT", "/ai-providers/alibaba"));
  await alibaba.getByRole("button", { name: "Update" }).click();
  const hongKong = "https://ws-1.cn-hongkong.maas.aliyuncs.com/compatible-mode/v1";
  assert.deepEqual((await put).request().postDataJSON(), { base_url: hongKong });
  await alibaba.getByText("Saved. Its models now appear in the Chat tab's model picker.").waitFor();

  // Without a stored key, Save waits for one.
  await alibaba.getByRole("button", { name: "Disconnect" }).click();
  await answerQuestion(page, true);
  await alibaba.getByText("Not set").waitFor();
  await region.selectOption("us-east-1");
  assert.equal(await workspace.count(), 0);
  await alibaba.getByText("https://dashscope-us.aliyuncs.com/compatible-mode/v1").waitFor();
  const save = alibaba.getByRole("button", { name: "Save" });
  assert.equal(await save.isDisabled(), true);
  await alibaba.getByLabel("Alibaba Cloud API key").fill("sk-new");
  assert.equal(await save.isDisabled(), false);

  // Any other stored address opens on "Other address…".
  await api("PUT", "/api/v1/config/ai-providers/alibaba", {
    base_url: "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
    api_key: "sk-ali",
  });
  await page.reload();
  assert.equal(await region.inputValue(), "other");
  assert.equal(await alibaba.getByLabel("Alibaba Cloud address").inputValue(), "https://dashscope-intl.aliyuncs.com/compatible-mode/v1");
});

test("the screen works by keyboard and names every control", async (t) => {
  const page = await open(t, { timezoneId: "Asia/Tokyo" });
  await checkAxe(page);
  if (shots) {
    await page.screenshot({ path: path.join(shots, "providers-dark.png"), fullPage: true });
    await page.evaluate(() => document.documentElement.classList.remove("dark"));
    await page.screenshot({ path: path.join(shots, "providers-light.png"), fullPage: true });
    await page.evaluate(() => document.documentElement.classList.add("dark"));
  }

  // The tab row: arrows move between the tabs and the address follows.
  await page.getByRole("tab", { name: "AI Providers" }).focus();
  await page.keyboard.press("ArrowRight");
  await page.waitForURL(/#\/settings\/connections$/);
  assert.equal(await page.getByRole("tab", { name: "Connections" }).evaluate((e) => e === document.activeElement), true);
  await page.keyboard.press("ArrowLeft");
  await page.waitForURL(/#\/settings\/ai-providers$/);

  // Tab into the first card's key field, type, and save with Enter.
  const gemini = card(page, "Google Gemini");
  const field = gemini.getByLabel("Google Gemini API key");
  for (let i = 0; i < 40 && !(await field.evaluate((e) => e === document.activeElement)); i += 1) await page.keyboard.press("Tab");
  await page.keyboard.type("AIza-key");
  await page.keyboard.press("Enter");
  await gemini.getByText("Saved and encrypted.").waitFor();
  await api("DELETE", "/api/v1/config/ai-providers/gemini");
});

test("a list that cannot be loaded shows its message and no cards", async (t) => {
  const page = await openPage(suite.browser, t);
  await page.route("**/api/v1/config/ai-providers", (route) =>
    route.fulfill({ status: 500, contentType: "application/json", body: JSON.stringify({ detail: "The key store is locked." }) }),
  );
  await page.goto(`${suite.server.base}/#/settings/ai-providers`);
  await page.getByRole("alert").getByText("The key store is locked.").waitFor();
  assert.equal(await page.locator("section").count(), 0);
});
