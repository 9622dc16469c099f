// The settings panel in the real window: Ctrl+, and the header's button open
// it; what it saves is settings.json in the data folder (the other keys of
// the file kept), which the next start and movelta-cli read; the variables
// that win over it are named; a file that cannot be read is said and kept.
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { App, KEY, buildDir, waitFor } from './harness.mjs';
import { installedSetup } from './screen_support.mjs';

const settingsOf = (data) => JSON.parse(readFileSync(join(data, 'settings.json'), 'utf8'));
const pressed = (app, engine) =>
  app.exec(`return document.querySelector('[data-testid=engine-' + args[0] + ']').getAttribute('aria-pressed');`, engine);
async function closeWithEscape(app) {
  await app.pressKeys(KEY.ESCAPE);
  await waitFor(async () => (await app.text('[data-testid=settings-panel]')) === null, { what: 'the panel to close' });
}
// Types into a field of the panel, as the keyboard would.
async function typeInto(app, field, text) {
  await app.exec(`const f = document.querySelector(args[0]); f.focus(); f.select();`, `[data-testid=${field}]`);
  await app.wd('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions: [
    { type: 'keyDown', value: KEY.CTRL }, { type: 'keyDown', value: 'a' }, { type: 'keyUp', value: 'a' }, { type: 'keyUp', value: KEY.CTRL },
    ...[...(text || '\uE003')].flatMap((value) => [{ type: 'keyDown', value }, { type: 'keyUp', value }]),
  ] }] });
  await app.wd('DELETE', '/actions');
}

test('settings are set in the window and kept in the data folder', async (t) => {
  const s = installedSetup();
  writeFileSync(join(s.data, 'settings.json'), JSON.stringify({ theme: 'dark' }));
  const blender = join(s.home, 'blender-4.2');
  writeFileSync(blender, '#!/bin/sh\n');
  chmodSync(blender, 0o755);
  let app = await App.start({ home: s.home, env: { ...s.env, MOVELTA_COMFY_URL: undefined, MOVELTA_BLENDER: undefined } });
  after(async () => { await app.stop(); s.dispose(); });
  await app.waitForText('[data-testid=runtime-status]', 'runtime idle');

  await t.test('Ctrl+, opens the panel, Esc closes it; so does its button', async () => {
    await app.chord(KEY.CTRL, ',');
    await app.waitForText('[data-testid=settings-panel] h2', 'Settings');
    assert.equal(await app.text('[data-testid=settings-file]'), `Kept in ${join(s.data, 'settings.json')}`);
    // Each engine says in a line what it does.
    assert.equal(await app.text('[data-testid=settings-about-gvhmr]'),
      'World-grounded whole-body motion of one person; needs the SMPL-X body model, which you download');
    assert.equal(await app.text('[data-testid=settings-about-sam3dbody]'),
      'A full body mesh for every frame; the install downloads all its models');
    // The keyboard lands in the panel and stays there.
    assert.equal(await app.exec(`return document.activeElement.dataset.testid;`), 'settings-engine-gvhmr');
    for (let i = 0; i < 6; i++) await app.pressKeys(KEY.TAB);
    assert.ok(await app.exec(`return document.querySelector('[data-testid=settings-panel]').contains(document.activeElement);`));
    await closeWithEscape(app);
    await app.click('[data-testid=settings-button]');
    await app.waitForText('[data-testid=settings-panel] h2', 'Settings');
    await app.click('[data-testid=settings-close]');
    // With the focus left on the page (a button that went away, a click
    // beside the fields), Esc still closes it and Tab goes into it.
    await app.chord(KEY.CTRL, ',');
    await app.waitForText('[data-testid=settings-panel] h2', 'Settings');
    await app.exec(`document.activeElement.blur();`);
    await app.pressKeys(KEY.TAB);
    assert.equal(await app.exec(`return document.activeElement.dataset.testid;`), 'settings-engine-gvhmr');
    await app.exec(`document.activeElement.blur();`);
    await closeWithEscape(app);
  });

  await t.test('a server URL is checked as MOVELTA_COMFY_URL is; what is saved keeps the file\'s other keys', async () => {
    await app.chord(KEY.CTRL, ',');
    await typeInto(app, 'settings-comfy-url', 'http://gpu-box');
    await app.click('[data-testid=settings-save]');
    await app.waitForText('[data-testid=settings-error]', /^`http:\/\/gpu-box` is no ComfyUI server URL: it names no port/);
    assert.deepEqual(settingsOf(s.data), { theme: 'dark' }, 'nothing written');
    await typeInto(app, 'settings-blender', join(s.home, 'no-such-blender'));
    await typeInto(app, 'settings-comfy-url', 'http://127.0.0.1:9188');
    await app.click('[data-testid=settings-save]');
    await app.waitForText('[data-testid=settings-error]', /is no program: name Blender's executable file$/);
    await typeInto(app, 'settings-blender', blender);
    await app.click('[data-testid=settings-save]');
    await app.waitForText('[data-testid=settings-saved]', '✓ Saved');
    assert.deepEqual(settingsOf(s.data), { theme: 'dark', comfy_url: 'http://127.0.0.1:9188', blender });
    // The server takes over at once: the header names it.
    await app.waitForText('[data-testid=runtime-status]', /remote 127\.0\.0\.1:9188/);
    // The command line reads the same file: its jobs go to that server.
    const shown = execFileSync(join(buildDir, 'cli', 'movelta-cli'), ['runtime', 'status', '--json'],
      { env: { ...process.env, ...s.env, HOME: s.home, XDG_CONFIG_HOME: join(s.home, '.config'), MOVELTA_COMFY_URL: '' }, encoding: 'utf8' });
    assert.equal(JSON.parse(shown.trim().split('\n').at(-1)).remote, 'http://127.0.0.1:9188');
    // Emptied, the jobs run on this machine again.
    await typeInto(app, 'settings-comfy-url', '');
    await app.click('[data-testid=settings-save]');
    await waitFor(async () => !('comfy_url' in settingsOf(s.data)), { what: 'the server to be cleared' });
    await app.waitForText('[data-testid=runtime-status]', 'runtime idle');
    // Saving left the focus where it was: Esc closes the panel.
    assert.equal(await app.exec(`return document.activeElement.dataset.testid;`), 'settings-save');
    await closeWithEscape(app);
  });

  await t.test('the engine chosen last is the one the next start offers', async () => {
    assert.equal(await pressed(app, 'gvhmr'), 'true');
    await app.click('[data-testid=engine-sam3dbody]');
    await waitFor(async () => settingsOf(s.data).default_engine === 'sam3dbody', { what: 'the engine to be kept' });
    await app.stop();
    app = await App.start({ home: s.home, env: { ...s.env, MOVELTA_COMFY_URL: undefined, MOVELTA_BLENDER: undefined } });
    await waitFor(async () => (await pressed(app, 'sam3dbody')) === 'true', { what: 'SAM 3D Body to be chosen at start' });
    // The panel's choice is the same one.
    await app.chord(KEY.CTRL, ',');
    assert.equal(await app.exec(`return document.querySelector('[data-testid=settings-engine-sam3dbody]').checked;`), true);
    await app.click('[data-testid=settings-engine-gvhmr]');
    await waitFor(async () => settingsOf(s.data).default_engine === 'gvhmr', { what: 'GVHMR to be kept' });
    assert.equal(await pressed(app, 'gvhmr'), 'true');
    await closeWithEscape(app);
  });
});

test('the variables win over the settings; a file that cannot be read is said and left alone', async () => {
  const s = installedSetup();
  const broken = '{"comfy_url": "http://127.0.0.1:9188", "theme": ';
  writeFileSync(join(s.data, 'settings.json'), broken);
  const app = await App.start({ home: s.home, env: { ...s.env, MOVELTA_COMFY_URL: 'http://127.0.0.1:7000', MOVELTA_BLENDER: '/opt/blender' } });
  after(async () => { await app.stop(); s.dispose(); });
  // Said at once, in a note the user dismisses.
  const problem = `the settings file ${join(s.data, 'settings.json')} cannot be read: it is no JSON`;
  await waitFor(async () => (await app.text('[data-testid=note]'))?.startsWith(problem), { what: 'the note on the file' });
  await app.click('[data-testid=note-dismiss]');
  assert.equal(await app.text('[data-testid=note]'), null);
  await app.chord(KEY.CTRL, ',');
  await app.waitForText('[data-testid=settings-comfy-url-variable]', 'MOVELTA_COMFY_URL is set (http://127.0.0.1:7000) and wins over this.');
  assert.equal(await app.text('[data-testid=settings-blender-variable]'), 'MOVELTA_BLENDER is set (/opt/blender) and wins over this.');
  assert.ok((await app.text('[data-testid=settings-problem]')).startsWith(problem));
  await app.click('[data-testid=settings-save]');
  await waitFor(async () => (await app.text('[data-testid=settings-error]'))?.startsWith(problem), { what: 'the save refused' });
  assert.equal(readFileSync(join(s.data, 'settings.json'), 'utf8'), broken);
  // The variable's server is the one the window runs on.
  await app.waitForText('[data-testid=runtime-status]', /remote 127\.0\.0\.1:7000/);
});
