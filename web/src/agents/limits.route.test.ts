// @vitest-environment node
/// <reference types="node" />
// Each edge case goes through the page's check and through the backend's route, and both must agree.
// Runs against page_server when QUORVIA_PAGE_SERVER_BIN names it.
import { afterAll, beforeAll, describe, expect, it } from "vitest";
// @ts-expect-error the browser tests' support is plain JavaScript
import { startServer, stopServer } from "../../e2e/support.mjs";
import { agentNameValid, homeNameValid, instructionsTooLong, kLimits, labelValid } from "./limits";

type Server = { base: string };
// A request that the backend accepts (2xx) or refuses; whatever an accepted one made is removed again.
type Send = (server: Server) => Promise<boolean>;

async function call(server: Server, method: string, path: string, body?: unknown): Promise<Response> {
  return fetch(server.base + path, {
    method,
    headers: { "Content-Type": "application/json", Accept: "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
}

async function accepted(response: Response): Promise<boolean> {
  if (response.ok) return true;
  expect(response.status, await response.text()).toBeGreaterThanOrEqual(400);
  expect(response.status).toBeLessThan(500);
  return false;
}

// The built-in agent saved with this configuration.
const putConfig =
  (config: Record<string, unknown>): Send =>
  async (server) =>
    accepted(await call(server, "PUT", "/agent/agents/quorvia", { config }));

const createAgent =
  (name: string, label: string): Send =>
  async (server) => {
    const ok = await accepted(await call(server, "POST", "/agent/agents", { name, label }));
    if (ok) expect((await call(server, "DELETE", `/agent/agents/${encodeURIComponent(name.trim())}`)).ok).toBe(true);
    return ok;
  };

const createSkill =
  (skill: { name: string; description?: string; instructions?: string; scripts?: unknown[] }): Send =>
  async (server) => {
    const ok = await accepted(await call(server, "POST", "/api/v1/skills", { description: "d", instructions: "i", ...skill }));
    if (ok) expect((await call(server, "DELETE", `/api/v1/skills/${encodeURIComponent(skill.name)}`)).ok).toBe(true);
    return ok;
  };

const a = (n: number, c = "a") => c.repeat(n);

// [case, the page accepts it, the route's request]
const rows: [string, boolean, Send][] = [
  ["agent name of 30", agentNameValid("a" + a(29, "-")), createAgent("a" + a(29, "-"), "Ann")],
  ["agent name of 31", agentNameValid(a(31)), createAgent(a(31), "Ann")],
  ["agent name with a capital", agentNameValid("Ann"), createAgent("Ann", "Ann")],
  ["agent name with a dot", agentNameValid("ann.b"), createAgent("ann.b", "Ann")],
  ["agent name starting with a digit", agentNameValid("1ann"), createAgent("1ann", "Ann")],
  ["agent name padded", agentNameValid(" ann "), createAgent(" ann ", "Ann")],
  ["label of 60 emoji", labelValid(a(kLimits.label, "🐙")), createAgent("label-emoji", a(kLimits.label, "🐙"))],
  ["label of 61", labelValid(a(kLimits.label + 1)), createAgent("label-long", a(kLimits.label + 1))],
  ["label of 60 padded", labelValid(` ${a(kLimits.label)}  `), createAgent("label-padded", ` ${a(kLimits.label)}  `)],
  ["blank label", labelValid("  "), createAgent("label-blank", "  ")],
  ["label of two lines", labelValid("a\nb"), createAgent("label-lines", "a\nb")],
  ["instructions of 50,000", !instructionsTooLong(a(kLimits.instructions, "é")), putConfig({ instructions: a(kLimits.instructions, "é") })],
  ["instructions of 50,001", !instructionsTooLong(a(kLimits.instructions + 1)), putConfig({ instructions: a(kLimits.instructions + 1) })],
  ["home name of 100", homeNameValid(a(kLimits.homeName, "é")), putConfig({ home_name: a(kLimits.homeName, "é") })],
  ["home name of 101", homeNameValid(a(kLimits.homeName + 1)), putConfig({ home_name: a(kLimits.homeName + 1) })],
  ["home name of 100 padded", homeNameValid(` ${a(kLimits.homeName)} `), putConfig({ home_name: ` ${a(kLimits.homeName)} ` })],
  ["home name of two lines", homeNameValid("a\nb"), putConfig({ home_name: "a\nb" })],
  ["skill name of 40", kLimits.skillName.test("s" + a(39, "-")), createSkill({ name: "s" + a(39, "-") })],
  ["skill name of 41", kLimits.skillName.test(a(41, "s")), createSkill({ name: a(41, "s") })],
];

const bin = process.env.QUORVIA_PAGE_SERVER_BIN;

describe.skipIf(!bin)("the page's limits and the backend's routes", () => {
  let server: Server & { child: unknown };

  beforeAll(async () => {
    server = await startServer(bin, [], "page_server_listening");
  }, 60000);

  afterAll(() => stopServer(server));

  it("accept and refuse the same edge cases", async () => {
    const disagree: string[] = [];
    const outcomes = new Set<boolean>();
    for (const [name, page, send] of rows) {
      const route = await send(server);
      outcomes.add(route);
      if (route !== page) disagree.push(`${name}: page ${page ? "accepts" : "refuses"}, route ${route ? "accepts" : "refuses"}`);
    }
    expect(disagree).toEqual([]);
    expect(outcomes.size, "some cases accepted and some refused").toBe(2);
  }, 120000);
});
