import { act } from "react";
import { describe, expect, it } from "vitest";
import { ToastArea } from "../../ui/toasts";
import { advance, fakeShell as installShell, mount, openQuestion, setUpMounting, type Answer } from "../../testing/mount";
import { ConnectionsTab } from "./ConnectionsTab";

setUpMounting({ fakeTimers: true });

// The shell's end of the bridge: every request is recorded with the fake clock's time and answered at
// once by `answer`.
function fakeShell(answer: (method: string, path: string) => Answer) {
  return installShell({ "*": ({ method, path }) => answer(method, path) }).requests;
}

const kChrome = { browser: "chrome", present: false, installed: false, paired: false };
const kEdge = { browser: "edge", present: false, installed: false, paired: false };

// Answers of a backend with the given desktops answer and machines; probe statuses never connected.
function routes(desktops: () => [number, unknown], machines: () => unknown[] = () => []) {
  return (method: string, path: string): Answer => {
    if (path === "/api/v1/desktops") return desktops();
    if (path === "/api/v1/config/remote-machines") return [200, { rows: machines() }];
    if (path.endsWith("browser=chrome")) return [200, kChrome];
    if (path.endsWith("browser=edge")) return [200, kEdge];
    return [404, { detail: `no ${method} ${path}` }];
  };
}

let box: HTMLElement;

async function show() {
  box = (
    await mount(
      <>
        <ConnectionsTab />
        <ToastArea />
      </>,
    )
  ).host;
  await advance(0);
}
const cloudLine = () => box.querySelector("li")?.textContent ?? "";

describe("the connections tab", () => {
  it("reads the machines and both browsers every 3 s and the desktops every 30 s", async () => {
    const requests = fakeShell(routes(() => [200, { desktops: [] }]));
    const start = Date.now();
    await show();
    await advance(30_000);
    const times = (path: string) => requests.filter((r) => r.path === path).map((r) => r.at - start);
    expect(times("/api/v1/desktops")).toEqual([0, 30_000]);
    const every3s = Array.from({ length: 11 }, (_, i) => i * 3000);
    expect(times("/api/v1/config/remote-machines")).toEqual(every3s);
    expect(times("/api/v1/config/browser-probe?browser=edge")).toEqual(every3s);
    expect(box.textContent).toContain("No desktop has reported yet.");
    expect(box.textContent).toContain("No browsers paired yet.");
  });

  it("shows a machine's change at the next read, with its approvals and its error only while it applies", async () => {
    let machine: Record<string, unknown> = {
      name: "ann-chrome",
      host: "127.0.0.1",
      port: 47001,
      state: "connected",
      error: "old failure",
      info: { kind: "browser" },
      health: { uptime: 3, extension: { paused: false, pending_approvals: 2 } },
    };
    fakeShell(
      routes(
        () => [200, { desktops: [] }],
        () => [machine],
      ),
    );
    await show();
    const row = () => box.querySelector("tbody tr")?.textContent ?? "";
    expect(row()).toContain("127.0.0.1:47001");
    expect(row()).toContain("Chrome extension");
    expect(row()).toContain("2 waiting for your approval in Chrome");
    expect(row()).not.toContain("old failure");

    machine = { ...machine, state: "unreachable", error: "The probe closed the connection." };
    await advance(3000);
    expect(row()).toContain("Unreachable");
    expect(row()).toContain("The probe closed the connection.");
    expect(row()).not.toContain("waiting for your approval");
  });

  it("counts a 502 as the cloud answering and a 503 not, and follows the browser going offline at once", async () => {
    let status = 502;
    fakeShell(routes(() => [status, { detail: `cloud said ${status}` }]));
    await show();
    expect(cloudLine()).toContain("Connected");
    expect(box.textContent).toContain("cloud said 502");

    status = 503;
    await advance(30_000);
    expect(cloudLine()).toContain("Not connected — this computer cannot reach it");
    expect(box.textContent).toContain("cloud said 503");

    status = 200;
    await advance(30_000);
    expect(cloudLine()).toContain("Connected");
    await act(async () => window.dispatchEvent(new Event("offline")));
    expect(cloudLine()).toContain("Not connected");
    await act(async () => window.dispatchEvent(new Event("online")));
    expect(cloudLine()).toContain("Connected");
  });

  it("says to sign in when the backend is signed out, and still counts the cloud reachable", async () => {
    fakeShell(routes(() => [401, { detail: "Unauthorized" }]));
    await show();
    expect(box.textContent).toContain("Sign in to see your desktops.");
    expect(cloudLine()).toContain("Connected");
  });

  it("clears a failed read at the next good one, keeps an action's failure, and toasts a failed desktop change", async () => {
    let machinesFail = true;
    const machine = { name: "lab", host: "10.0.0.5", port: 7000, state: "connected", info: { hostname: "lab", os: "Linux" } };
    const desktop = { install_id: "d2", name: "Studio", status: "running", this: false };
    fakeShell((method, path) => {
      if (path === "/api/v1/config/remote-machines" && machinesFail) return [500, { detail: "The machines could not be read." }];
      if (method === "DELETE" && path === "/api/v1/config/remote-machines/lab") return [500, { detail: "The key could not be removed." }];
      if (method === "POST" && path === "/api/v1/desktops/d2/disconnect") return [404, { detail: "No such desktop." }];
      return routes(
        () => [200, { desktops: [desktop] }],
        () => [machine],
      )(method, path);
    });
    await show();
    const alert = () => box.querySelector('[role="alert"]')?.textContent;
    expect(alert()).toBe("The machines could not be read.");
    expect(box.textContent).not.toContain("Loading");

    machinesFail = false;
    await advance(3000);
    expect(alert()).toBeUndefined();
    expect(box.querySelector("tbody")?.textContent).toContain("lab · Linux");

    const button = (text: string) => [...box.querySelectorAll("button")].find((b) => b.textContent === text);
    await act(async () => button("Remove")?.click());
    expect(alert()).toBe("The key could not be removed.");
    await advance(3000);
    expect(alert()).toBe("The key could not be removed.");

    await act(async () => button("Disconnect")?.click());
    const question = openQuestion();
    expect(question?.text).toMatch(/^Disconnect Studio\? It will no longer run/);
    await question?.answer(true);
    await advance(0);
    expect(box.querySelector('[role="status"]')?.textContent).toContain("No such desktop.");
  });
});
