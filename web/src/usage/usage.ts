// Usage events: named events with a small JSON object, handed to the shell's `trackEvent`. Nothing flows
// unless the shell can send and the person left the setting on; every failure is swallowed.
import { currentLanguage } from "../i18n";
import { bridge, bridgePresent } from "../platform/bridge";
import { isClickLabel } from "./clickLabels";
import { cleanLabel, pageName } from "./labels";

let available = false;
let enabled = false;
let listenersInstalled = false;
const privateNames = new Set<string>();

type Properties = Record<string, unknown>;

export function track(name: string, properties: Properties = {}): void {
  if (!enabled) return;
  const json = JSON.stringify({ ...properties, language: currentLanguage() });
  bridge()
    .then((g) => g.trackEvent?.(name, json))
    .catch(() => undefined);
}

export function addPrivateNames(names: Iterable<string>): void {
  for (const name of names) {
    const trimmed = name.trim();
    if (trimmed.length > 1) privateNames.add(trimmed);
  }
}

const kControls =
  'button, a[href], [role="button"], [role="tab"], [role="menuitem"], [role="switch"], [role="option"], ' +
  '[role="link"], [role="treeitem"], input[type="checkbox"], input[type="radio"], select, summary';

function accessibleText(control: Element): string {
  const aria = control.getAttribute("aria-label");
  if (aria) return aria;
  if (control instanceof HTMLInputElement && control.labels && control.labels.length > 0) {
    return control.labels[0].textContent ?? "";
  }
  const title = control.getAttribute("title");
  if (title) return title;
  return control.textContent ?? "";
}

// The label that a "Click" of this control carries.
export function labelOf(control: Element): string {
  // A label of the control's own counts only when it is one of the known labels.
  const own = control.getAttribute("data-track-label");
  if (own && isClickLabel(own)) return own;
  if (control.closest("[data-track-private]")) return "(private)";
  const cleaned = cleanLabel(accessibleText(control), privateNames);
  return cleaned === "" ? "(unlabelled)" : cleaned;
}

// The properties of a "Click" on `target`, or undefined when it hit no enabled control.
export function clickProperties(target: Element | null): Properties | undefined {
  const control = target?.closest(kControls);
  if (!control) return undefined;
  if ((control as HTMLButtonElement).disabled || control.getAttribute("aria-disabled") === "true") {
    return undefined;
  }
  const props: Properties = {
    label: labelOf(control),
    element: control.getAttribute("role") ?? control.tagName.toLowerCase(),
    page: pageName(window.location.hash),
  };
  if (control instanceof HTMLInputElement && (control.type === "checkbox" || control.type === "radio")) {
    props.checked = control.checked;
  } else if (control.getAttribute("role") === "switch") {
    props.checked = control.getAttribute("aria-checked") !== "true";
  }
  return props;
}

function installListeners(): void {
  if (listenersInstalled) return;
  listenersInstalled = true;
  document.addEventListener(
    "click",
    (event) => {
      if (!enabled) return;
      const props = clickProperties(event.target instanceof Element ? event.target : null);
      if (props) track("Click", props);
    },
    true,
  );
  window.addEventListener("hashchange", () => track("Page Viewed", { page: pageName(window.location.hash) }));
}

export async function startUsage(setting: boolean | undefined): Promise<void> {
  if (!bridgePresent()) return;
  try {
    available = (await (await bridge()).telemetryAvailable?.()) === true;
  } catch {
    available = false;
  }
  if (!available || setting !== true) return;
  enabled = true;
  installListeners();
  track("App Started", { page: pageName(window.location.hash) });
}

export function setUsageEnabled(on: boolean): void {
  enabled = on && available;
  if (enabled) installListeners();
}
