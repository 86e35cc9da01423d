// A loopback port that nobody listens on, for a server that is told its port before it starts. It is picked
// below Linux's ephemeral range (32768-60999), where the outgoing connections of tests running beside it take
// theirs.
import net from "node:net";

function bindable(port) {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.once("error", () => resolve(false));
    server.listen(port, "127.0.0.1", () => server.close(() => resolve(true)));
  });
}

export async function freePort() {
  for (let attempt = 0; attempt < 1000; attempt++) {
    const port = 20000 + Math.floor(Math.random() * (32768 - 20000));
    if (await bindable(port)) return port;
  }
  throw new Error("no free loopback port");
}
