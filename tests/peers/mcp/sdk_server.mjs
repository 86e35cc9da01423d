// MCP's own TypeScript server in its stateless streamable-HTTP form (a new server and transport per
// request, JSON answers), offering one instant tool "load_skill" that answers a fixed text: the other side
// of the load benchmark. Listens on 127.0.0.1 at the port given as the first argument; prints "ready".
import http from "node:http";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { z } from "zod";

const text = process.argv[3] ?? "# Skill: demo\n\nSays hello\n\nGreet.";

function makeServer() {
  const server = new McpServer({ name: "sdk", version: "1.0.0" });
  server.registerTool(
    "load_skill",
    { description: "Loads a skill.", inputSchema: { name: z.string() } },
    async () => ({ content: [{ type: "text", text }] }),
  );
  return server;
}

const listener = http.createServer(async (req, res) => {
  const chunks = [];
  for await (const c of req) chunks.push(c);
  const body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  const server = makeServer();
  const transport = new StreamableHTTPServerTransport({ sessionIdGenerator: undefined, enableJsonResponse: true });
  res.on("close", () => {
    transport.close();
    server.close();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
listener.keepAliveTimeout = 60_000;
listener.listen(Number(process.argv[2]), "127.0.0.1", () => console.log("ready"));
