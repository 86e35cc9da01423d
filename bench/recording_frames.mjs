// Realistic frames for recording_bench: screenshots of Debian's Chromium (playwright-core) at 1280x800
// scrolling and searching a long local page of documentation (headings, text, tables, code, coloured
// notes, shadows and gradients), as an agent's browser steps would leave them. Each scroll or search step
// moves most of the view, so most of each frame changes from the one before.
//   node recording_frames.mjs FOLDER COUNT   writes COUNT PNGs, 0001.png ... into FOLDER
// Environment: CHROMIUM_BIN (default /usr/bin/chromium).
import fs from "node:fs";
import path from "node:path";
import { launchChromium } from "../web/e2e/support.mjs";

const [folder, countText] = process.argv.slice(2);
const count = Number(countText || 100);
if (!folder || !(count > 0)) {
  console.error("usage: recording_frames.mjs FOLDER COUNT");
  process.exit(2);
}

// A seeded generator, so that every run draws the same page.
let seed = 20261214;
function random() {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed / 2147483648;
}
const pick = (list) => list[Math.floor(random() * list.length)];

const kWords = (
  "order export sheet weekly shipped pending invoice customer region total margin quantity warehouse " +
  "schedule report agent browser folder setting account sync model prompt answer draft review status " +
  "change release update quarter forecast budget supplier contract delivery return refund priority"
).split(" ");
const sentence = () => {
  const words = Array.from({ length: 8 + Math.floor(random() * 14) }, () => pick(kWords));
  words[0] = words[0][0].toUpperCase() + words[0].slice(1);
  return words.join(" ") + ".";
};
const paragraph = () => Array.from({ length: 3 + Math.floor(random() * 4) }, sentence).join(" ");

function section(n) {
  const rows = Array.from({ length: 6 }, (_, i) => {
    const cells = [`A-${n}-${i}`, pick(kWords), String(Math.floor(random() * 900)), pick(["open", "shipped", "held"])];
    return `<tr>${cells.map((c) => `<td>${c}</td>`).join("")}</tr>`;
  }).join("");
  const code = Array.from({ length: 5 }, () => `  ${pick(kWords)}(${pick(kWords)}, ${Math.floor(random() * 99)});`).join("\n");
  const hue = Math.floor(random() * 360);
  return `<section>
  <h2>${n}. ${sentence().slice(0, 40)}</h2>
  <p>${paragraph()}</p>
  <div class="note" style="--hue:${hue}"><b>Note</b> ${sentence()}</div>
  <p>${paragraph()}</p>
  <table><thead><tr><th>SKU</th><th>Item</th><th>Qty</th><th>Status</th></tr></thead><tbody>${rows}</tbody></table>
  <pre><code>function ${pick(kWords)}() {\n${code}\n}</code></pre>
  <div class="cards">${Array.from({ length: 3 }, () => `<div class="card"><h3>${pick(kWords)}</h3><p>${sentence()}</p></div>`).join("")}</div>
  <p>${paragraph()}</p>
</section>`;
}

const html = `<!doctype html><html><head><meta charset="utf-8"><style>
body { margin: 0; font: 15px/1.5 "DejaVu Sans", sans-serif; color: #222; background: #fafafa; }
header { position: sticky; top: 0; display: flex; gap: 16px; align-items: center; padding: 10px 24px;
  background: linear-gradient(90deg, #1d4ed8, #7c3aed); color: white; box-shadow: 0 2px 8px rgba(0,0,0,.3); }
header input { flex: 0 0 320px; padding: 6px 10px; border-radius: 16px; border: none; font-size: 14px; }
nav { position: absolute; top: 56px; left: 0; width: 220px; padding: 16px;
  background: #eef1f6; border-right: 1px solid #d5dae3; }
nav a { display: block; color: #334; text-decoration: none; padding: 3px 0; font-size: 13px; }
main { margin-left: 260px; max-width: 900px; padding: 16px 24px 400px; }
h2 { color: #1e3a8a; border-bottom: 2px solid #c7d2fe; }
.note { padding: 10px 14px; border-radius: 8px; background: hsl(var(--hue) 80% 94%);
  border-left: 5px solid hsl(var(--hue) 70% 45%); }
table { border-collapse: collapse; width: 100%; }
th, td { padding: 4px 8px; border: 1px solid #ccd; text-align: left; }
tbody tr:nth-child(odd) { background: #f1f4fb; }
pre { background: #1f2430; color: #d8dee9; padding: 12px; border-radius: 6px; }
.cards { display: flex; gap: 12px; }
.card { flex: 1; padding: 10px; border-radius: 10px; background: white; box-shadow: 0 3px 10px rgba(0,0,0,.15); }
mark { background: #fde047; }
mark.current { background: #fb923c; }
</style></head><body>
<header><b>Handbook</b><input id="find" placeholder="Search"><span id="hits"></span></header>
<nav>${Array.from({ length: 400 }, (_, i) => `<a href="#">${i + 1}. ${pick(kWords)} ${pick(kWords)}</a>`).join("")}</nav>
<main>${Array.from({ length: 40 }, (_, i) => section(i + 1)).join("")}</main>
<script>
const find = document.getElementById("find");
const original = document.querySelector("main").innerHTML;
find.addEventListener("input", () => {
  const main = document.querySelector("main");
  main.innerHTML = original;
  const word = find.value.trim();
  if (word.length < 2) { document.getElementById("hits").textContent = ""; return; }
  const walker = document.createTreeWalker(main, NodeFilter.SHOW_TEXT);
  const nodes = [];
  while (walker.nextNode()) nodes.push(walker.currentNode);
  let hits = 0;
  for (const node of nodes) {
    const parts = node.textContent.split(word);
    if (parts.length === 1) continue;
    const frag = document.createDocumentFragment();
    parts.forEach((part, i) => {
      frag.append(part);
      if (i < parts.length - 1) { const m = document.createElement("mark"); m.textContent = word; frag.append(m); hits++; }
    });
    node.replaceWith(frag);
  }
  document.getElementById("hits").textContent = hits + " found";
});
</script></body></html>`;

fs.mkdirSync(folder, { recursive: true });
const page_file = path.join(folder, "page.html");
fs.writeFileSync(page_file, html);
const browser = await launchChromium();
try {
  const page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  await page.goto("file://" + page_file);
  const terms = kWords.filter((w) => w.length > 5);
  let marks = [];
  let current = 0;
  for (let n = 1; n <= count; n += 1) {
    if (n % 10 === 0) {
      // A search: the term typed, its first match scrolled into view.
      await page.fill("#find", pick(terms));
      marks = await page.locator("mark").all();
      current = 0;
      if (marks.length) await marks[0].evaluate((m) => { m.classList.add("current"); m.scrollIntoView({ block: "center" }); });
    } else if (n % 10 < 4 && marks.length > current + 1) {
      // The next matches of the search.
      current += 1;
      await marks[current].evaluate((m) => { m.classList.add("current"); m.scrollIntoView({ block: "center" }); });
    } else {
      await page.mouse.wheel(0, 300 + Math.floor(random() * 500));
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    }
    await page.screenshot({ path: path.join(folder, `${String(n).padStart(4, "0")}.png`) });
  }
} finally {
  await browser.close();
  fs.rmSync(page_file, { force: true });
}
