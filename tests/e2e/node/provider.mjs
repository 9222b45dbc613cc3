// The OpenID provider of the end-to-end tests: oidc-provider over HTTPS on 127.0.0.1.
//
// Environment: KIV_E2E_CERT, KIV_E2E_KEY (PEM files of the server certificate and its key),
// KIV_E2E_PORT (0 or unset: a free port). Prints one JSON line with the issuer and the port on
// standard output once it listens; runs until it is killed.
//
// What is set here on the provider's side, never by changing what the client sends:
// - a consent prompt on every browser login, without which this provider drops offline_access
//   (and so issues no refresh token) from an authorization request;
// - a resource indicator for every token, without which the access tokens are opaque, not JWTs;
// - an `interval` in the device authorization response, which this provider leaves out;
// - rotation of refresh tokens on every use.
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';

import Provider from 'oidc-provider';

const RESOURCE = 'https://api.kiv.test/';
const REDIRECT_URIS = ['http://127.0.0.1:8484/', 'http://127.0.0.1:8484'];
const DEVICE_INTERVAL = Number(process.env.KIV_E2E_DEVICE_INTERVAL || 1);

const publicClient = (clientId, extra = {}) => ({
  client_id: clientId,
  application_type: 'native',
  token_endpoint_auth_method: 'none',
  grant_types: ['authorization_code', 'refresh_token', 'urn:ietf:params:oauth:grant-type:device_code'],
  response_types: ['code'],
  redirect_uris: REDIRECT_URIS,
  ...extra,
});

const clients = [
  // Refresh, device and browser logins.
  publicClient('kiv-cli'),
  // The same, with device codes that expire after two seconds.
  publicClient('kiv-cli-short-device'),
  // A service account for the client-credentials grant.
  {
    client_id: 'kiv-service',
    client_secret: 'kiv-service-secret',
    grant_types: ['client_credentials'],
    response_types: [],
    redirect_uris: [],
  },
];

// Requests seen, for the tests that count what reached the provider.
const seen = [];

function listen(server, port) {
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', () => resolve(server.address().port));
  });
}

const server = https.createServer({
  cert: fs.readFileSync(process.env.KIV_E2E_CERT),
  key: fs.readFileSync(process.env.KIV_E2E_KEY),
});
const port = await listen(server, Number(process.env.KIV_E2E_PORT || 0));
const issuer = `https://127.0.0.1:${port}`;

const signingKey = crypto.generateKeyPairSync('rsa', { modulusLength: 2048 }).privateKey
  .export({ format: 'jwk' });

const provider = new Provider(issuer, {
  clients,
  jwks: { keys: [{ ...signingKey, kid: 'e2e', use: 'sig', alg: 'RS256' }] },
  scopes: ['openid', 'offline_access', 'profile', 'email'],
  claims: { openid: ['sub'], profile: ['name'], email: ['email'] },
  async findAccount(ctx, id) {
    return {
      accountId: id,
      async claims() { return { sub: id, name: id, email: `${id}@example.test` }; },
    };
  },
  pkce: { required: () => true },
  features: {
    devInteractions: { enabled: true },
    deviceFlow: { enabled: true },
    clientCredentials: { enabled: true },
    revocation: { enabled: true },
    resourceIndicators: {
      enabled: true,
      defaultResource: () => RESOURCE,
      useGrantedResource: () => true,
      getResourceServerInfo: () => ({
        scope: 'api',
        audience: RESOURCE,
        accessTokenFormat: 'jwt',
        accessTokenTTL: 3600,
        jwt: { sign: { alg: 'RS256' } },
      }),
    },
  },
  rotateRefreshToken: () => true,
  ttl: {
    AccessToken: 3600,
    ClientCredentials: 3600,
    DeviceCode: (ctx, code, client) => (client.clientId === 'kiv-cli-short-device' ? 2 : 600),
    Grant: 3600,
    IdToken: 3600,
    Interaction: 600,
    RefreshToken: 3600,
    Session: 3600,
  },
  cookies: { keys: [crypto.randomBytes(32).toString('hex')] },
});

provider.use(async (ctx, next) => {
  if (ctx.path === '/test/requests') {
    ctx.body = seen;
    return;
  }
  const entry = { method: ctx.method, path: ctx.path, at: Date.now() };
  seen.push(entry);
  if (ctx.method === 'GET' && ctx.path === '/auth' && ctx.query.prompt === undefined) {
    ctx.query = { ...ctx.query, prompt: 'consent' };
  }
  await next();
  entry.status = ctx.status;
  if (ctx.path === '/device/auth' && ctx.status === 200 && ctx.body && typeof ctx.body === 'object') {
    ctx.body = { ...ctx.body, interval: DEVICE_INTERVAL };
  }
});

// Quiet: the tests read what they need from the responses.
provider.on('server_error', (ctx, err) => console.error('provider server_error:', err));

server.on('request', provider.callback());
process.stdout.write(`${JSON.stringify({ issuer, port })}\n`);
process.on('SIGTERM', () => server.close(() => process.exit(0)));
