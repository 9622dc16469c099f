// The window shows the app's own page and nothing else: another site can
// neither be opened in it (web links go to the user's browser instead) nor
// reach its commands.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { App, makeTempHome, sleep, waitFor } from './harness.mjs';
import { fakeBrowser } from './screen_support.mjs';

// A site of another origin, recording what it is asked for. Its page tries
// the commands as soon as it loads.
async function otherSite() {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(req.url);
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<!doctype html><title>Elsewhere</title><script>
      fetch('movelta://localhost/ipc/app_info', { method: 'POST', body: '{}' })
        .then((r) => r.text()).then((t) => fetch('/leaked?' + encodeURIComponent(t)))
        .catch((e) => fetch('/refused?' + encodeURIComponent(String(e))));
    </script>`);
  });
  await new Promise((res) => server.listen(0, '127.0.0.1', res));
  return { url: `http://127.0.0.1:${server.address().port}`, requests, close: () => server.close() };
}

test('another site can neither be shown in the window nor call its commands', async () => {
  const site = await otherSite();
  const home = makeTempHome();
  const browser = fakeBrowser(home);
  const app = await App.start({ home, env: { XDG_DATA_HOME: join(home, '.local', 'share'), XDG_DATA_DIRS: '/usr/share' } });
  after(async () => { await app.stop(); site.close(); });
  const stillHome = async () => {
    assert.equal(await app.wd('GET', '/url'), 'movelta://localhost/index.html');
    assert.equal(await app.wd('GET', '/title'), 'Movelta');
  };

  // A link to the web: the user's browser opens it, the window stays.
  await app.exec(`const a = document.createElement('a'); a.href = args[0]; a.id = 'web-link'; a.textContent = 'site';
                  document.body.appendChild(a);`, `${site.url}/from-a-link`);
  await app.click('#web-link');
  await waitFor(() => browser.read().includes(`${site.url}/from-a-link`), { what: 'the browser to be asked' });
  await stillHome();

  // Sent there by a script, a new window, a frame, or the automation itself:
  // refused every time, and the site never hears of it.
  await app.exec(`location.href = args[0];`, `${site.url}/by-script`);
  await app.exec(`return String(window.open(args[0]));`, `${site.url}/new-window`);
  await app.exec(`const f = document.createElement('iframe'); f.src = args[0]; document.body.appendChild(f);`,
                 `${site.url}/in-a-frame`);
  await app.exec(`location.href = args[0];`, 'data:text/html,<title>Data</title>');
  // (A navigation that never happens would keep the automation waiting for its load.)
  await app.wd('POST', '/timeouts', { pageLoad: 2000 });
  await app.wd('POST', '/url', { url: `${site.url}/by-automation` }).catch(() => {});
  await sleep(1500);
  await stillHome();
  assert.deepEqual(site.requests.filter((r) => !r.startsWith('/from-a-link')), [],
    `the site was reached: ${JSON.stringify(site.requests)}`);

  // The commands still answer the app's own page.
  const info = await app.exec(`return (await fetch('/ipc/app_info', { method: 'POST', body: '{}' })).status;`);
  assert.equal(info, 200);
});
