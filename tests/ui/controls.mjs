// Checks one row of a control table: the commands the control called
// (without snapshot reads and screen reports), its message, whether the
// snapshot was read again, and the row's own final check.
import assert from 'node:assert/strict';
import { snapshot, withPage } from './harness.mjs';

// The page clock stands still, so the message is still shown when it is read,
// however long the machine takes between the click and the check.
export async function checkControl(env, c) {
  await withPage(env, { first: snapshot(c.over), plan: c.plan, paused: true }, async (ui) => {
    const { page } = ui;
    await ui.forget();
    await c.act(page);
    await ui.settle();
    assert.deepEqual((await ui.actions()).map((x) => [x.cmd, x.args]), c.calls);
    const toast = await ui.toastState();
    if (c.toast === null) assert.equal(toast.shown, false, `unexpected toast "${toast.text}"`);
    else assert.deepEqual(toast, { shown: true, text: c.toast, error: false });
    const reads = (await ui.calls()).filter((x) => x.cmd === 'snapshot').length;
    assert.equal(reads, c.rereads ? 1 : 0, 'snapshot reads after the command');
    if (c.check) await c.check(page);
  });
}
