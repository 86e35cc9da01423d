import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { McpLocalStatus, McpSettingsAnswer, McpSettingsPatch } from "../../api/mcp";
import { ConnectModel, kAccountPollMs, kLocalPollMs, kRelayJoinMs } from "./connectModel";

const kRunning: McpLocalStatus = {
  url: "http://127.0.0.1:8790/mcp",
  base: "http://127.0.0.1:8790",
  local: "http://127.0.0.1:8790",
  error: "",
};

// A backend holding the stored settings: each PUT lays its field over them and answers the whole document,
// or fails with `failPut` when set.
function harness(stored: McpSettingsAnswer = {}) {
  const calls: string[] = [];
  const puts: McpSettingsPatch[] = [];
  let failPut: Error | undefined;
  let local: McpLocalStatus = kRunning;
  const model = new ConnectModel({
    getSettings: async () => {
      calls.push("settings");
      return { ...stored };
    },
    putSetting: async (patch) => {
      calls.push("put");
      puts.push(patch);
      if (failPut) throw failPut;
      stored = { ...stored, ...patch };
      return { ...stored };
    },
    getLocal: async () => {
      calls.push("local");
      return local;
    },
    refreshAccount: () => calls.push("account"),
    setTimeout: (run, ms) => setTimeout(run, ms),
    clearTimeout: (handle) => clearTimeout(handle as number),
    setInterval: (run, ms) => setInterval(run, ms),
    clearInterval: (handle) => clearInterval(handle as number),
  });
  const count = (name: string) => calls.filter((c) => c === name).length;
  return {
    model,
    calls,
    puts,
    count,
    state: () => model.store.get(),
    failPuts: (error: Error | undefined) => (failPut = error),
    setLocal: (next: McpLocalStatus) => (local = next),
  };
}

describe("connect model", () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it("loads the settings and the account, then polls only what is on", async () => {
    const h = harness({ mcp_local_enabled: true, mcp_local_port: 8790 });
    await h.model.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(h.calls).toEqual(["account", "settings", "local"]);
    expect(h.state().local).toEqual(kRunning);
    await vi.advanceTimersByTimeAsync(kLocalPollMs * 2);
    expect(h.count("local")).toBe(3);
    expect(h.count("account")).toBe(1);
    h.model.stop();
    await vi.advanceTimersByTimeAsync(kLocalPollMs * 3);
    expect(h.count("local")).toBe(3);
  });

  it("saves one field while busy, then follows it with the polls", async () => {
    const h = harness();
    await h.model.start();
    const saving = h.model.save({ mcp_relay_enabled: true });
    expect(h.state().busy).toBe(true);
    // A second change while the first is on its way is not sent.
    await h.model.save({ mcp_local_enabled: true });
    await saving;
    expect(h.puts).toEqual([{ mcp_relay_enabled: true }]);
    expect(h.state()).toMatchObject({ busy: false, settings: { relay: true, local: false } });
    await vi.advanceTimersByTimeAsync(kRelayJoinMs - 1);
    expect(h.count("account")).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(h.count("account")).toBe(2);
    await vi.advanceTimersByTimeAsync(kAccountPollMs - kRelayJoinMs);
    expect(h.count("account")).toBe(3);

    await h.model.save({ mcp_relay_enabled: false });
    await h.model.save({ mcp_local_enabled: true });
    await vi.advanceTimersByTimeAsync(0);
    expect(h.count("local")).toBe(1);
    const accountBefore = h.count("account");
    await vi.advanceTimersByTimeAsync(kAccountPollMs * 2);
    expect(h.count("account")).toBe(accountBefore);
    expect(h.count("local")).toBe(3);

    // Switching the local server off forgets its status, so switching it on again shows it starting.
    await h.model.save({ mcp_local_enabled: false });
    expect(h.state().local).toBeUndefined();
    await vi.advanceTimersByTimeAsync(kLocalPollMs * 2);
    expect(h.count("local")).toBe(3);
  });

  it("shows a failed save's message and keeps the settings", async () => {
    const h = harness({ mcp_local_enabled: true });
    await h.model.start();
    h.failPuts(new Error("'mcp_local_port' has an invalid value."));
    await h.model.save({ mcp_local_port: 9000 });
    expect(h.state()).toMatchObject({ busy: false, error: "'mcp_local_port' has an invalid value.", settings: { port: 8790 } });
    h.failPuts(undefined);
    await h.model.save({ mcp_local_port: 9000 });
    expect(h.state().error).toBeUndefined();
    expect(h.state().settings?.port).toBe(9000);
  });

  it("sends a port or a domain only when it is new and a port only when it is allowed", async () => {
    const h = harness({ mcp_local_enabled: true, mcp_local_port: 9100, mcp_local_forward: "https://fw.example" });
    await h.model.start();
    expect(h.model.savePort("9100")).toBe(true);
    expect(h.model.savePort("80")).toBe(false);
    expect(h.model.savePort("70000")).toBe(false);
    h.model.saveForward("  https://fw.example ");
    expect(h.puts).toEqual([]);
    h.model.saveForward("  tools.example.org  ");
    await vi.advanceTimersByTimeAsync(0);
    expect(h.model.savePort("9200")).toBe(true);
    await vi.advanceTimersByTimeAsync(0);
    expect(h.puts).toEqual([{ mcp_local_forward: "tools.example.org" }, { mcp_local_port: 9200 }]);
  });

  it("keeps the newest local status when an older answer comes late", async () => {
    const answers: ((s: McpLocalStatus) => void)[] = [];
    const model = new ConnectModel({
      getSettings: async () => ({ mcp_local_enabled: true }),
      putSetting: async () => ({ mcp_local_enabled: true }),
      getLocal: () => new Promise<McpLocalStatus>((resolve) => answers.push(resolve)),
      refreshAccount: () => undefined,
      setTimeout: (run, ms) => setTimeout(run, ms),
      clearTimeout: (handle) => clearTimeout(handle as number),
      setInterval: (run, ms) => setInterval(run, ms),
      clearInterval: (handle) => clearInterval(handle as number),
    });
    await model.start();
    await vi.advanceTimersByTimeAsync(kLocalPollMs);
    expect(answers).toHaveLength(2);
    answers[1]({ ...kRunning, base: "http://127.0.0.1:9200" });
    answers[0]({ ...kRunning, base: "" });
    await vi.advanceTimersByTimeAsync(0);
    expect(model.store.get().local?.base).toBe("http://127.0.0.1:9200");
    model.stop();
  });
});
