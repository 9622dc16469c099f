// Desktop notices in the real window: a job of this run that ends while
// another window has the focus is told on the desktop, through libnotify on
// the session bus. The test's own bus (a dbus-daemon of its own) and a
// double of the notification server on it stand in for the desktop: the
// double prints what the window asks it to show. Without a bus the window
// says nothing, and the job ends all the same.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, buildDir, sleep, waitFor } from './harness.mjs';
import { installedSetup, makeFixtures, tempDir, windowsOf, focusWindow } from './screen_support.mjs';

// A session bus of the test's own, with the notification server's double
// on it: what the window asks the desktop to show.
async function privateBus(dir) {
  const config = join(dir, 'bus.conf');
  writeFileSync(config, `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig><type>session</type><listen>unix:tmpdir=${dir}</listen><auth>EXTERNAL</auth>
<policy context="default"><allow user="*"/><allow own="*"/><allow send_destination="*"/><allow receive_sender="*"/></policy>
</busconfig>\n`);
  const daemon = spawn('dbus-daemon', ['--config-file', config, '--nofork', '--print-address'], { stdio: ['ignore', 'pipe', 'ignore'] });
  let address = '';
  daemon.stdout.on('data', (d) => { address += d; });
  await waitFor(() => address.includes('\n'), { what: 'the bus to listen' });
  address = address.trim();
  const server = spawn(join(buildDir, 'tests', 'notification_server'), [],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, stdio: ['ignore', 'pipe', 'inherit'] });
  let said = '';
  server.stdout.on('data', (d) => { said += d; });
  await waitFor(() => said.startsWith('ready\n'), { what: 'the notification server to own its name' });
  return {
    address,
    // [app, title, body] of each notice shown so far.
    notices: () => said.split('\n').slice(1).filter(Boolean).map((line) => line.split('\t')),
    stop() { server.kill(); daemon.kill(); },
  };
}

// A window of another program, to take the focus from the app's.
async function otherWindow(file) {
  const proc = spawn(join(buildDir, 'tests', 'drag_source'), ['900', '600', file], { stdio: 'ignore' });
  const id = await waitFor(() => windowsOf(proc.pid)[0], { what: 'the other window' });
  return { id, stop: () => proc.kill() };
}

const jobList = (app) => app.exec(`return (await fetch('/ipc/job_list', { method: 'POST', body: '{}' })).json();`);
const drop = (app, paths) => app.exec(`window.__movelta_drag('drop', args[0]);`, paths);

test('a job that ends out of sight is told on the desktop', async (t) => {
  const dir = tempDir('movelta-notices-');
  const fixtures = makeFixtures(dir);
  const video = join(dir, 'walk.mp4');
  writeFileSync(video, 'not really a video\n');
  const s = installedSetup();
  const bus = await privateBus(dir);
  const app = await App.start({ home: s.home, env: { ...s.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
  const other = await otherWindow(video);
  after(async () => { other.stop(); await app.stop(); bus.stop(); s.dispose(); });
  await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
  await app.click('[data-testid=engine-sam3dbody]');
  const [main] = windowsOf(app.proc.pid);
  const run = (content) => ({ run: { outputs: [{ name: 'preview3d_00001_.glb', ...content }] } });

  await t.test('while the user works in another window', async () => {
    s.fakes.script('comfy', run({ copy_from: fixtures.walk }));
    focusWindow(other.id);
    await waitFor(async () => !(await app.exec(`return document.hasFocus();`)), { what: 'the window to lose the focus' });
    await drop(app, [video]);
    await waitFor(() => bus.notices().length === 1, { timeout: 30000, what: 'the notice of the finished job' });
    const [[app_name, title, body]] = bus.notices();
    assert.equal(app_name, 'Movelta');
    assert.equal(title, 'Finished · walk.mp4');
    assert.match(body, /^\d+ frames? in \d+ s$/);
  });

  await t.test('not while the window has the focus', async () => {
    focusWindow(main);
    await waitFor(async () => app.exec(`return document.hasFocus();`), { what: 'the window to have the focus' });
    const known = (await jobList(app)).length;
    await app.click('[data-testid=new-video-button]');
    await drop(app, [video]);
    await waitFor(async () => (await jobList(app)).slice(known).every((j) => j.status === 'completed') &&
      (await jobList(app)).length === known + 1, { timeout: 30000, what: 'the job to end' });
    await sleep(500);
    assert.equal(bus.notices().length, 1);
  });
});

test('without a session bus a job ends as ever, and nothing is said', async () => {
  const dir = tempDir('movelta-notices-');
  const fixtures = makeFixtures(dir);
  const video = join(dir, 'walk.mp4');
  writeFileSync(video, 'not really a video\n');
  const s = installedSetup();
  const runtimeDir = tempDir('movelta-no-bus-');
  const app = await App.start({ home: s.home, env: { ...s.env, DBUS_SESSION_BUS_ADDRESS: undefined, XDG_RUNTIME_DIR: runtimeDir } });
  const other = await otherWindow(video);
  after(async () => { other.stop(); await app.stop(); s.dispose(); });
  await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
  await app.click('[data-testid=engine-sam3dbody]');
  s.fakes.script('comfy', { run: { outputs: [{ name: 'preview3d_00001_.glb', copy_from: fixtures.walk }] } });
  focusWindow(other.id);
  await waitFor(async () => !(await app.exec(`return document.hasFocus();`)), { what: 'the window to lose the focus' });
  await drop(app, [video]);
  await waitFor(async () => (await jobList(app)).at(-1)?.status === 'completed', { timeout: 30000, what: 'the job to end' });
  await app.waitForText('[data-testid=large-line]', /^Finished/);
  assert.equal(await app.text('[data-testid=error-line]'), null);
  assert.equal(await app.text('[data-testid=note]'), null);
  assert.doesNotMatch(app.stderr, /notif|dbus/i);
});
