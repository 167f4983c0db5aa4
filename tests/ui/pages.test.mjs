// Runs every group of page tests in one browser, several groups at a time,
// each on its own page.
import os from 'node:os';
import { after, describe } from 'node:test';
import { shutdown } from './harness.mjs';
import * as access from './access.suite.mjs';
import * as commands from './commands.suite.mjs';
import * as events from './events.suite.mjs';
import * as failures from './failures.suite.mjs';
import * as firstrun from './firstrun.suite.mjs';
import * as keyboard from './keyboard.suite.mjs';
import * as look from './look.suite.mjs';
import * as overlap from './overlap.suite.mjs';
import * as safety from './safety.suite.mjs';
import * as settings from './settings.suite.mjs';
import * as staged from './staged.suite.mjs';
import * as start from './start.suite.mjs';

describe('ui', { concurrency: Math.max(2, os.availableParallelism() - 1) }, () => {
  for (const group of [access, keyboard, settings, commands, failures, firstrun, start, look, overlap, events, staged, safety]) group.register();
});

after(shutdown);
