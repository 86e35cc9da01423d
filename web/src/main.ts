// A stand-in page until the application lands: it shows the product icon and proves the embedded module
// pipeline (module script, dynamic import, a stylesheet, a hashed picture) end to end.
import "./style.css";
import iconUrl from "./assets/quorvia-icon.png";

const root = document.getElementById("root");
if (root) {
  const icon = document.createElement("img");
  icon.src = iconUrl;
  icon.alt = "Quorvia";
  icon.width = 96;
  icon.height = 96;
  const title = document.createElement("h1");
  title.textContent = "Quorvia";
  root.append(icon, title);
}

// Loaded on demand, as the chart library will be.
export async function loadLater(): Promise<string> {
  const later = await import("./later");
  return later.default;
}
(window as unknown as { quorviaLoadLater: typeof loadLater }).quorviaLoadLater = loadLater;
