// The studio's interface as the pages call it: the access token and the
// request that carries it.
//
// The token comes from the address the studio printed (#token=...), is then
// kept in this tab's session storage so that a reload keeps it, and is sent
// in a header with every request.  It is never a cookie, which the browser
// would hand to every server on this computer, and it leaves the address bar.
export const TOKEN = (() => {
  const m = /(?:^#|&)token=([0-9a-f]+)/.exec(location.hash);
  if (m) {
    sessionStorage.setItem('powderfit-studio-token', m[1]);
    history.replaceState(null, '', location.pathname);
  }
  return sessionStorage.getItem('powderfit-studio-token') || '';
})();

// A request of the interface; its JSON answer, or an Error with the server's message and `status`.
export async function call(method, path, body) {
  const opts = { method, headers: { Authorization: 'Bearer ' + TOKEN }, credentials: 'omit' };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const r = await fetch(path, opts);
  const j = await r.json().catch(() => ({ error: r.status + ' ' + r.statusText }));
  if (!r.ok) {
    const e = new Error(r.status === 403 && !TOKEN ? 'no access token: open the address the studio printed' : j.error || String(r.status));
    e.status = r.status;
    throw e;
  }
  return j;
}
