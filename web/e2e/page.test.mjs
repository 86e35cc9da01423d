// The built page in Debian's Chromium (driven by playwright-core) against `quorvia-dev serve`, which serves
// the page files and the backend's routes on one origin, so the page runs without a bridge; and against
// `page_server`, the same serving with a fake cloud and a signed-in person.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import path from "node:path";
import { checkAxe, devBin, shots, withPageServer } from "./support.mjs";

const suite = withPageServer({ before, after }, { program: devBin, args: ["serve"], ready: "dev_server_listening" }, undefined, {
  signedIn: [],
});

const newPage = suite.newPage;

// Answers the account routes from `states`, one after another (the last one repeats), and records calls.
async function fakeAccount(page, states) {
  const calls = [];
  const queue = [...states];
  await page.route(/\/api\/v1\/account(\/.*)?$/, async (route) => {
    const request = route.request();
    calls.push(`${request.method()} ${new URL(request.url()).pathname}`);
    const next = queue.length > 1 ? queue.shift() : queue[0];
    await route.fulfill({ status: next.status ?? 200, contentType: "application/json", body: JSON.stringify(next.body ?? next) });
  });
  return calls;
}

test("the printed address opens the page and leaves the key out of the address; without it nothing opens", async (t) => {
  // A context that has opened no address yet, unlike those of newPage.
  const context = await suite.browser.newContext();
  t.after(() => context.close());
  const page = await context.newPage();
  assert.equal((await page.goto(suite.server.base + "/#/home")).status(), 401);
  await page.goto(suite.server.address);
  assert.equal(page.url(), suite.server.base + "/");
  await page.getByRole("heading", { name: "Sign in to Quorvia" }).waitFor();
  assert.equal(await page.evaluate(() => fetch("/api/v1/account").then((r) => r.status)), 200);
  assert.equal(await page.evaluate(() => document.cookie), "", "the page's scripts cannot read the key");
});

test("signed out, the gate asks to sign in against the real backend", async (t) => {
  const page = await newPage(t);
  await page.goto(suite.server.base + "/#/home");
  await page.getByRole("heading", { name: "Sign in to Quorvia" }).waitFor();
  await page.getByText("No account yet? You can create one on the sign-in page.").waitFor();
  assert.equal(await page.getByRole("navigation", { name: "Primary" }).count(), 0);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), true);
  await checkAxe(page, { least: "moderate" });
  if (shots) await page.screenshot({ path: path.join(shots, "sign-in.png") });
});

test("signed in, the application shows with no flash of the sign-in card", async (t) => {
  const page = await newPage(t);
  await page.addInitScript(() => {
    window.__sawCard = false;
    new MutationObserver(() => {
      // The checking spinner may show; the signed-out card's button must never.
      if ((document.body?.textContent ?? "").includes("No account yet?")) window.__sawCard = true;
    }).observe(document, { childList: true, subtree: true, characterData: true });
  });
  await page.goto(suite.others.signedIn.base + "/#/home/dm/ann%20b");
  const rail = page.getByRole("navigation", { name: "Primary" });
  await rail.waitFor();
  assert.equal(await page.evaluate(() => window.__sawCard), false);
  // The hidden type that the style sheet lays out before the script runs moves nothing and shows nothing.
  const layout = await page.evaluate(() => {
    const root = document.getElementById("root");
    const boxes = [document.documentElement, document.body, root].flatMap((box) => [
      [box, "::before"],
      [box, "::after"],
    ]);
    return {
      top: root.firstElementChild.getBoundingClientRect().top,
      scrolls: document.documentElement.scrollHeight > innerHeight,
      shown: [[document.head, null], ...boxes].filter(([box, pseudo]) => getComputedStyle(box, pseudo).visibility !== "hidden").length,
    };
  });
  assert.deepEqual(layout, { top: 0, scrolls: false, shown: 0 });
  assert.equal(await rail.getByRole("button", { name: "Home" }).getAttribute("aria-current"), "page");
  // The seeded person has no name yet: the profile button says "Profile" and shows the person icon.
  assert.equal(await rail.getByRole("button", { name: "Profile", exact: true }).textContent(), "");
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "home.png") });

  await rail.getByRole("button", { name: "Tasks" }).click();
  await page.getByRole("heading", { name: "Tasks" }).waitFor();
  assert.equal(new URL(page.url()).hash, "#/tasks");
  await checkAxe(page);

  // The theme switch applies at once and is saved to the cloud, where a fresh page load finds it.
  const saved = page.waitForResponse((r) => r.url().endsWith("/api/v1/config/appearance") && r.request().method() === "PUT");
  await rail.getByRole("switch", { name: "Dark mode" }).click();
  assert.equal((await saved).status(), 200);
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
  assert.equal(await page.evaluate(() => localStorage.getItem("quorvia.theme")), "light");
  if (shots) await page.screenshot({ path: path.join(shots, "tasks-light.png") });
  const fresh = await newPage(t);
  const loaded = fresh.waitForResponse((r) => r.url().endsWith("/api/v1/config/appearance"));
  await fresh.goto(suite.others.signedIn.base + "/#/tasks");
  assert.equal(await (await loaded).json().then((a) => a.theme), "light");
  await fresh.waitForFunction(() => !document.documentElement.classList.contains("dark"));
});

test("a failed theme save keeps the new look and says so", async (t) => {
  // The plain dev server has no signed-in account, so its appearance route refuses the save.
  const page = await newPage(t);
  await fakeAccount(page, [{ signed_in: true, name: "Ann Lee", username: "ann" }]);
  await page.goto(suite.server.base + "/#/home");
  const rail = page.getByRole("navigation", { name: "Primary" });
  assert.equal(await rail.getByRole("button", { name: "AL (Profile: Ann Lee)" }).textContent(), "AL");
  await rail.getByRole("switch", { name: "Dark mode" }).click();
  await page.getByText("The look changed here, but could not be saved to Quorvia Cloud: Unauthorized").waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("dark")), false);
});

test("the page's colour scheme follows the chosen theme, not the system's", async (t) => {
  for (const [theme, system] of [
    ["light", "dark"],
    ["dark", "light"],
  ]) {
    const page = await newPage(t, { colorScheme: system });
    assert.ok((await page.request.put(suite.others.signedIn.base + "/api/v1/config/appearance", { data: { theme } })).ok());
    await page.goto(suite.others.signedIn.base + "/#/home");
    await page.getByTestId("transcript-end").waitFor({ state: "attached" });
    await page.waitForFunction((want) => document.documentElement.classList.contains("dark") === (want === "dark"), theme);
    // Every scrolling area, whose scrollbars the scheme paints, and the document's own.
    const schemes = await page.evaluate(() =>
      [document.documentElement, document.body, ...document.querySelectorAll("*")]
        .filter((el) => el === document.documentElement || el === document.body || getComputedStyle(el).overflowY === "auto")
        .map((el) => getComputedStyle(el).colorScheme),
    );
    assert.ok(schemes.length > 2);
    assert.deepEqual([...new Set(schemes)], [theme], `${theme} theme on a ${system} system`);
  }
});

test("the sign-in flow: one request, pending view, then the application", async (t) => {
  const page = await newPage(t);
  await page.addInitScript(() => {
    window.__opened = [];
    window.open = (url) => (window.__opened.push(url), null);
  });
  const calls = await fakeAccount(page, [
    { signed_in: false },
    { signed_in: false, pending: true, auth_url: "https://id.example/authorize?state=1" },
    { signed_in: false, pending: true },
    { signed_in: true, name: "Ann" },
  ]);
  await page.goto(suite.server.base + "/");
  const signIn = page.getByRole("button", { name: "Sign in", exact: true });
  await signIn.waitFor();
  await signIn.dblclick();
  await page.getByText("Continue in your browser").waitFor();
  assert.deepEqual(await page.evaluate(() => window.__opened), ["https://id.example/authorize?state=1"]);
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "pending.png") });
  // The one-second poll carries the flow to its end.
  await page.getByRole("navigation", { name: "Primary" }).waitFor();
  assert.equal(calls.filter((c) => c === "POST /api/v1/account/sign-in").length, 1);
});

test("with no browser to open, the card shows the sign-in address to copy", async (t) => {
  const page = await newPage(t);
  // A shell whose system browser never opens: routes go to the page's own origin, every open fails.
  await page.addInitScript(() => {
    const handlers = [];
    window.__asked = [];
    window.__copied = [];
    window.open = () => null;
    const gateway = {
      apiRequest(id, method, path, body) {
        const headers = body ? { "content-type": "application/json" } : {};
        fetch(path, { method, body: body || undefined, headers }).then(async (r) => {
          const text = await r.text();
          handlers.forEach((h) => h(id, r.status, text));
        });
      },
      apiResponse: { connect: (h) => handlers.push(h), disconnect: () => {} },
      openExternal: async (url) => (window.__asked.push(url), false),
      copyToClipboard: async (text) => (window.__copied.push(text), true),
    };
    window.gatewayReady = Promise.resolve(gateway);
  });
  const url = "https://id.example/authorize?state=2";
  await fakeAccount(page, [{ signed_in: false }, { signed_in: false, pending: true, auth_url: url }]);
  await page.goto(suite.server.base + "/");
  await page.getByRole("button", { name: "Sign in", exact: true }).click();
  await page.getByText("Quorvia couldn't open a web browser.", { exact: false }).waitFor();
  assert.equal(await page.getByText("Quorvia opened its sign-in page").count(), 0, "no claim that it opened");
  assert.equal(await page.getByRole("textbox", { name: "Sign-in address" }).inputValue(), url);
  await page.getByRole("button", { name: "Copy address" }).click();
  await page.getByRole("button", { name: "Copied" }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__copied), [url]);
  assert.equal(await page.getByRole("alert").count(), 0);
  await page.getByRole("button", { name: "Open the sign-in page again" }).click();
  await page.getByRole("alert").getByText("The browser still didn't open.", { exact: false }).waitFor();
  assert.deepEqual(await page.evaluate(() => window.__asked), [url, url]);
  await checkAxe(page);
  if (shots) await page.screenshot({ path: path.join(shots, "no-browser.png") });
});

test("sign-in errors: a known code, an unknown code, and a failing account route", async (t) => {
  const page = await newPage(t);
  await fakeAccount(page, [{ signed_in: false, error: "timed_out" }]);
  await page.goto(suite.server.base + "/");
  await page.getByText("Sign-in took too long. Try again.").waitFor();
  await page.getByRole("button", { name: "Try again" }).waitFor();
  await checkAxe(page);

  const other = await newPage(t);
  await fakeAccount(other, [{ signed_in: false, error: "mystery" }]);
  await other.goto(suite.server.base + "/");
  await other.getByText("Sign-in didn't work. Try again.").waitFor();

  const failing = await newPage(t);
  await fakeAccount(failing, [{ status: 502, body: { detail: "cloud unreachable" } }, { signed_in: false }]);
  await failing.goto(suite.server.base + "/");
  // The backend's sentence as it is, with no status in front of it.
  await failing.getByText("cloud unreachable", { exact: true }).waitFor();
  await failing.getByRole("button", { name: "Try again" }).click();
  await failing.getByRole("button", { name: "Sign in", exact: true }).waitFor();
});

test("the tables follow the stored language, with English where a key is missing", async (t) => {
  const page = await newPage(t, { locale: "en-US" });
  await page.addInitScript(() => localStorage.setItem("quorvia.language", "ja"));
  await page.goto(suite.server.base + "/");
  await page.getByRole("heading", { name: "Quorvia にサインイン" }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.lang), "ja");

  const system = await newPage(t, { locale: "zh-HK" });
  await system.goto(suite.server.base + "/");
  await system.getByRole("heading", { name: "登入 Quorvia" }).waitFor();
});
