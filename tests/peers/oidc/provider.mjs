// A real OpenID Connect provider on loopback for the desktop's sign-in test.
//
//   node provider.mjs [port [fd]]    (port 0 or none: any free port; fd: where to announce, 1 when none)
//
// Writes one line of JSON, {"issuer": ..., "port": ...}, to `fd` once it listens, then closes `fd` (not
// standard output), so that a parent reading only that line may stop reading. One public client,
// "quorvia-desktop": a native application with PKCE, redirected to the loopback callback on any port.
// Login and consent are answered over HTTP by the test, in place of a person at a browser:
//
//   GET  /interaction/{uid}           {"uid", "prompt"}: what the provider waits for ("login" or "consent")
//   POST /interaction/{uid}/login     form login=<subject>: signs that person in
//   POST /interaction/{uid}/confirm   grants what the client asked for
//   POST /interaction/{uid}/abort     the person says no
//
// Each POST answers 303 back to the provider's authorization endpoint, as a browser form post would.
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import Provider from 'oidc-provider';

const CLIENT_ID = 'quorvia-desktop';

function readForm(req) {
  return new Promise((resolve, reject) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (chunk) => { body += chunk; });
    req.on('end', () => resolve(new URLSearchParams(body)));
    req.on('error', reject);
  });
}

function sendJson(res, status, value) {
  const body = JSON.stringify(value);
  res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(body) });
  res.end(body);
}

async function interaction(provider, req, res) {
  const [, , uid, action] = new URL(req.url, 'http://127.0.0.1').pathname.split('/');
  const details = await provider.interactionDetails(req, res);
  if (details.uid !== uid) return sendJson(res, 400, { error: 'interaction mismatch' });
  if (req.method === 'GET' && action === undefined) {
    return sendJson(res, 200, { uid, prompt: details.prompt.name });
  }
  if (req.method !== 'POST') return sendJson(res, 405, { error: 'method not allowed' });
  if (action === 'login') {
    const login = (await readForm(req)).get('login');
    if (!login) return sendJson(res, 400, { error: 'login missing' });
    return provider.interactionFinished(req, res, { login: { accountId: login } }, { mergeWithLastSubmission: false });
  }
  if (action === 'confirm') {
    const { prompt, params, session } = details;
    const grant = details.grantId
      ? await provider.Grant.find(details.grantId)
      : new provider.Grant({ accountId: session.accountId, clientId: params.client_id });
    if (prompt.details.missingOIDCScope) grant.addOIDCScope(prompt.details.missingOIDCScope.join(' '));
    if (prompt.details.missingOIDCClaims) grant.addOIDCClaims(prompt.details.missingOIDCClaims);
    for (const [indicator, scopes] of Object.entries(prompt.details.missingResourceScopes ?? {})) {
      grant.addResourceScope(indicator, scopes.join(' '));
    }
    const grantId = await grant.save();
    return provider.interactionFinished(req, res, { consent: { grantId } }, { mergeWithLastSubmission: true });
  }
  if (action === 'abort') {
    return provider.interactionFinished(
      req, res, { error: 'access_denied', error_description: 'The person said no.' },
      { mergeWithLastSubmission: false },
    );
  }
  return sendJson(res, 404, { error: 'no such interaction step' });
}

const server = http.createServer();
server.listen(Number(process.argv[2] ?? 0), '127.0.0.1', () => {
  const { port } = server.address();
  const issuer = `http://127.0.0.1:${port}`;
  const provider = new Provider(issuer, {
    clients: [{
      client_id: CLIENT_ID,
      application_type: 'native',
      token_endpoint_auth_method: 'none',
      redirect_uris: ['http://127.0.0.1/callback'],
      grant_types: ['authorization_code', 'refresh_token'],
      response_types: ['code'],
    }],
    claims: {
      openid: ['sub'],
      email: ['email', 'email_verified'],
      profile: ['name', 'nickname', 'preferred_username'],
    },
    // The claims of the scopes asked for go into the ID token too, not only to the userinfo endpoint.
    conformIdTokenClaims: false,
    // The desktop asks for offline_access without prompt=consent: this client gets refresh tokens anyway.
    issueRefreshToken: async (ctx, client) => client.grantTypeAllowed('refresh_token'),
    findAccount: async (ctx, sub) => ({
      accountId: sub,
      claims: async () => ({
        sub,
        email: `${sub}@example.com`,
        email_verified: true,
        name: 'Ada Lovelace',
        nickname: sub,
      }),
    }),
    interactions: { url: (ctx, it) => `/interaction/${it.uid}` },
    features: {
      devInteractions: { enabled: false },
      revocation: { enabled: true },
    },
    cookies: { keys: [crypto.randomBytes(32).toString('hex')] },
  });
  provider.on('server_error', (ctx, err) => console.error('server_error', err));
  const handle = provider.callback();
  server.on('request', (req, res) => {
    if (req.url.startsWith('/interaction/')) {
      interaction(provider, req, res).catch((err) => sendJson(res, 500, { error: String(err?.message ?? err) }));
      return;
    }
    handle(req, res);
  });
  const readyFd = Number(process.argv[3] ?? 1);
  fs.writeSync(readyFd, `${JSON.stringify({ issuer, port })}\n`);
  if (readyFd !== 1) fs.closeSync(readyFd);
});

for (const signal of ['SIGTERM', 'SIGINT']) process.on(signal, () => server.close(() => process.exit(0)));
