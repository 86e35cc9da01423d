import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { resetBridgeForTests, type GatewayBridge } from "../platform/bridge";
import {
  apiDelete,
  apiGet,
  apiPost,
  apiPut,
  ConflictError,
  HttpError,
  NotFoundError,
  SetupError,
  statusOfError,
  UnauthorizedError,
} from "./client";

type Answer = [number, string];
type Win = Window & { gatewayReady?: Promise<GatewayBridge> };

// A bridge that answers each request from `answers` in the order given by `order` (all at once).
function installBridge(answers: Answer[]) {
  let handler: ((id: string, status: number, body: string) => void) | undefined;
  const sent: { id: string; method: string; path: string; body: string }[] = [];
  const gateway: GatewayBridge = {
    apiRequest(id, method, path, body) {
      sent.push({ id, method, path, body });
    },
    apiResponse: { connect: (h) => (handler = h), disconnect: () => undefined },
  };
  (window as Win).gatewayReady = Promise.resolve(gateway);
  return {
    sent,
    answer(index: number) {
      handler?.(sent[index].id, answers[index][0], answers[index][1]);
    },
  };
}

async function settle<T>(promise: Promise<T>, bridge: { answer(i: number): void }): Promise<T> {
  await new Promise((r) => setTimeout(r, 0));
  bridge.answer(0);
  return promise;
}

describe("api client over the bridge", () => {
  beforeEach(() => resetBridgeForTests());
  afterEach(() => {
    delete (window as Win).gatewayReady;
    resetBridgeForTests();
  });

  it("turns error answers into the page's error kinds", async () => {
    const noModel = JSON.stringify({ detail: "Pick a model first", code: "no_model" });
    const cases: { name: string; call: () => Promise<unknown>; answer: Answer; want: (e: unknown) => void }[] = [
      { name: "401", call: () => apiGet("/x"), answer: [401, "{}"], want: (e) => expect(e).toBeInstanceOf(UnauthorizedError) },
      {
        name: "404 text detail",
        call: () => apiGet("/x"),
        answer: [404, '{"detail":"No such topic"}'],
        want: (e) => {
          expect(e).toBeInstanceOf(NotFoundError);
          expect((e as Error).message).toBe("No such topic");
        },
      },
      {
        name: "409 setup on POST",
        call: () => apiPost("/x", {}),
        answer: [409, noModel],
        want: (e) => {
          expect(e).toBeInstanceOf(SetupError);
          expect((e as SetupError).code).toBe("no_model");
          expect((e as Error).message).toBe("Pick a model first");
        },
      },
      {
        name: "409 setup on GET",
        call: () => apiGet("/x"),
        answer: [409, noModel],
        want: (e) => {
          expect(e).not.toBeInstanceOf(SetupError);
          expect(e).toMatchObject({ message: "Pick a model first", status: 409 });
        },
      },
      {
        name: "409 other code on PUT",
        call: () => apiPut("/x", {}),
        answer: [409, '{"detail":"Taken","code":"exists"}'],
        want: (e) => {
          expect(e).toBeInstanceOf(ConflictError);
          expect((e as Error).message).toBe("Taken");
        },
      },
      {
        name: "409 object detail without message",
        call: () => apiDelete("/x"),
        answer: [409, '{"detail":{"used_by":["a"]}}'],
        want: (e) => {
          expect(e).toBeInstanceOf(ConflictError);
          expect((e as Error).message).toBe("HTTP 409");
          expect((e as ConflictError).detail).toEqual({ used_by: ["a"] });
        },
      },
      {
        name: "502 plain text",
        call: () => apiGet("/x"),
        answer: [502, "Bad gateway upstream"],
        want: (e) => {
          expect(e).toBeInstanceOf(HttpError);
          expect(e).toMatchObject({ message: "Bad gateway upstream", status: 502 });
        },
      },
      // The backend's sentence is what the person reads: no status in front of it, even when it names one.
      {
        name: "502 JSON detail",
        call: () => apiPost("/x", {}),
        answer: [502, '{"detail":"The local model server API error (500): out of memory"}'],
        want: (e) => {
          expect((e as Error).message).toBe("The local model server API error (500): out of memory");
          expect(statusOfError(e)).toBe(502);
        },
      },
      {
        name: "503 empty",
        call: () => apiPost("/x", {}),
        answer: [503, ""],
        want: (e) => expect(e).toMatchObject({ message: "HTTP 503", status: 503 }),
      },
    ];
    for (const c of cases) {
      resetBridgeForTests();
      const bridge = installBridge([c.answer]);
      const error = await settle(
        c.call().then(
          () => "resolved",
          (e: unknown) => e,
        ),
        bridge,
      );
      expect(error, c.name).not.toBe("resolved");
      c.want(error);
    }
  });

  it("accepts a 204 for a delete and sends methods upper-cased with ids r0, r1", async () => {
    const bridge = installBridge([
      [204, "ignored"],
      [200, '{"a":1}'],
    ]);
    const deleted = apiDelete("/api/v1/topics/t1");
    const put = apiPut("/api/v1/profile", { display_name: "Ann" });
    await new Promise((r) => setTimeout(r, 0));
    // Answered in the opposite order: each request still gets its own answer.
    bridge.answer(1);
    bridge.answer(0);
    await expect(deleted).resolves.toBeUndefined();
    await expect(put).resolves.toEqual({ a: 1 });
    expect(bridge.sent.map((s) => [s.id, s.method, s.body])).toEqual([
      ["r0", "DELETE", ""],
      ["r1", "PUT", '{"display_name":"Ann"}'],
    ]);
  });
});
