// MCP's own TypeScript client against a server: connects to the address given as the first argument,
// lists the tools and calls the skill tools, then prints what it saw as one line of JSON.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const url = new URL(process.argv[2]);
const client = new Client({ name: "quorvia-test", version: "1.0.0" });
await client.connect(new StreamableHTTPClientTransport(url));
const seen = {
  server: client.getServerVersion(),
  instructions: client.getInstructions(),
  tools: (await client.listTools()).tools.map((t) => t.name),
  load: await client.callTool({ name: "load_skill", arguments: { name: "demo" } }),
  read: await client.callTool({ name: "skill_read_file", arguments: { skill: "demo", path: "notes.txt" } }),
  script: await client.callTool({ name: "skill_run_script", arguments: { skill: "demo", script: "run" } }),
};
await client.ping();
await client.close();
console.log(JSON.stringify(seen));
