#!/usr/bin/env node
/*
** End-to-end test of the forum in a real browser. It starts the forum
** binary in a fresh temporary directory holding copies of schema.sql and
** pages/, drives the chromium found on PATH through Playwright against
** http://127.0.0.1:8080, and walks the path a new member takes: a sign-up
** that the browser refuses for a field breaking its rule, sign up,
** log out, log in, start a thread, find it on the newest and hot pages,
** open it, reply, see the reply, log out. Every step is checked on what
** the page shows. Screenshots of the index and of a thread page go to the
** output directory.
**
**   node forum.e2e.mjs --forum BUILD/forum [--source REPO] [--out DIR]
**
** FORUM_BINARY, FORUM_SOURCE_DIR and FORUM_BROWSER_OUT stand in for the
** options. Exit status: 0 passed, 1 failed, 2 usage error, 77 skipped
** (no chromium on PATH, or playwright-core not installed: `npm ci`).
**
** The forum started here is always killed by its pid, also when a step
** fails, when the whole run exceeds its time limit, or on SIGINT/SIGTERM.
*/
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HOST = '127.0.0.1';
const PORT = 8080;
const BASE = `http://${HOST}:${PORT}`;
const EXIT_SKIP = 77;
const RUN_LIMIT_MS = 240_000;   /* below the CTest timeout, so cleanup runs */
const STEP_TIMEOUT_MS = 30_000; /* Argon2id under the sanitizers is slow */

const here = path.dirname(fileURLToPath(import.meta.url));

function parseOptions(argv) {
  const opts = {
    forum: process.env.FORUM_BINARY || '',
    source: process.env.FORUM_SOURCE_DIR || path.resolve(here, '..', '..'),
    out: process.env.FORUM_BROWSER_OUT || process.cwd(),
  };
  for (let i = 0; i < argv.length; i++) {
    const name = argv[i].replace(/^--/, '');
    if (!(name in opts) || i + 1 >= argv.length) usage(`bad argument: ${argv[i]}`);
    opts[name] = argv[++i];
  }
  if (!opts.forum) usage('no forum binary given');
  for (const key of ['forum', 'source', 'out']) opts[key] = path.resolve(opts[key]);
  return opts;
}

function usage(message) {
  console.error(`${message}\nusage: node forum.e2e.mjs --forum BINARY [--source DIR] [--out DIR]`);
  process.exit(2);
}

function skip(message) {
  console.log(`skipped: ${message}`);
  process.exit(EXIT_SKIP);
}

/* The first executable named chromium (Debian) or chromium-browser on PATH. */
function findChromium() {
  if (process.env.CHROMIUM_PATH) return process.env.CHROMIUM_PATH;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const file = path.join(dir || '.', name);
      try {
        fs.accessSync(file, fs.constants.X_OK);
        if (fs.statSync(file).isFile()) return file;
      } catch { /* not here */ }
    }
  }
  return '';
}

function portAnswers() {
  return new Promise((resolve) => {
    const sock = net.connect({ host: HOST, port: PORT });
    sock.once('connect', () => { sock.destroy(); resolve(true); });
    sock.once('error', () => resolve(false));
  });
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function tail(file, lines) {
  try {
    return fs.readFileSync(file, 'utf8').split('\n').slice(-lines).join('\n');
  } catch {
    return '';
  }
}

/* ---- The forum process ------------------------------------------- */

const forum = { child: null, dir: '', exited: null };

function killForum() {
  const child = forum.child;
  if (child && child.exitCode === null && child.signalCode === null) {
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already gone */ }
  }
}

async function stopForum() {
  killForum();
  if (forum.exited) await Promise.race([forum.exited, sleep(5000)]);
}

async function startForum(opts) {
  if (await portAnswers()) throw new Error(`${BASE} already answers: another server holds port ${PORT}`);
  forum.dir = fs.mkdtempSync(path.join(os.tmpdir(), 'forum-browser-'));
  fs.copyFileSync(path.join(opts.source, 'schema.sql'), path.join(forum.dir, 'schema.sql'));
  fs.cpSync(path.join(opts.source, 'pages'), path.join(forum.dir, 'pages'), { recursive: true });
  /* Every page view prints its listing and trace: keep them in files. */
  const out = fs.openSync(path.join(forum.dir, 'stdout.txt'), 'w');
  const err = fs.openSync(path.join(forum.dir, 'stderr.txt'), 'w');
  forum.child = spawn(opts.forum, [], { cwd: forum.dir, stdio: ['ignore', out, err] });
  fs.closeSync(out);
  fs.closeSync(err);
  forum.exited = new Promise((resolve) => forum.child.once('exit', resolve));
  forum.child.once('error', (e) => console.error(`cannot start ${opts.forum}: ${e.message}`));

  const deadline = Date.now() + 20_000;
  while (Date.now() < deadline) {
    if (forum.child.exitCode !== null || forum.child.signalCode !== null)
      throw new Error(`the forum ended before serving (${forum.child.exitCode ?? forum.child.signalCode})`);
    if (await portAnswers()) return;
    await sleep(50);
  }
  throw new Error(`the forum did not listen on ${BASE} within 20 s`);
}

/* ---- Checks ------------------------------------------------------ */

let passed = 0;

async function step(name, body) {
  try {
    await body();
  } catch (e) {
    console.log(`not ok - ${name}`);
    throw e;
  }
  passed++;
  console.log(`ok - ${name}`);
}

function check(condition, message) {
  if (!condition) throw new Error(message);
}

function checkEqual(actual, expected, what) {
  check(actual === expected, `${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
}

/* The trimmed text of the first element the locator finds. */
const text = async (locator) => ((await locator.textContent()) ?? '').trim();

/* Runs an action that makes the page load a new document (a link, a form,
** and the redirects after it), waits for that document's load event and
** checks that it arrived with status 200 at the expected address. */
async function loadsPage(page, action, urlPattern) {
  let document = null;
  const onResponse = (r) => {
    if (r.request().isNavigationRequest() && r.frame() === page.mainFrame()) document = r;
  };
  page.on('response', onResponse);
  try {
    await Promise.all([page.waitForEvent('load'), action()]);
  } finally {
    page.off('response', onResponse);
  }
  check(urlPattern.test(page.url()), `expected a page at ${urlPattern}, got ${page.url()}`);
  check(document && document.status() === 200,
    `${page.url()} answered ${document ? document.status() : 'nothing'}: ${await text(page.locator('body'))}`);
}

async function checkLoggedInAs(page, name) {
  checkEqual(await text(page.locator('header .me')), `Logged in as ${name}`, 'navigation bar');
  checkEqual(await page.getByRole('link', { name: 'Log out' }).count(), 1, '"Log out" links');
  checkEqual(await page.getByRole('link', { name: 'Log in', exact: true }).count(), 0, '"Log in" links');
}

async function checkLoggedOut(page, context) {
  checkEqual(await page.locator('header .me').count(), 0, '"Logged in as" notes');
  checkEqual(await page.getByRole('link', { name: 'Log in', exact: true }).count(), 1, '"Log in" links');
  checkEqual(await page.getByRole('link', { name: 'Sign up', exact: true }).count(), 1, '"Sign up" links');
  const session = (await context.cookies(BASE)).find((c) => c.name === 'sess_id');
  check(!session || session.value === '', `the session cookie is still set: ${session && session.value}`);
}

/* A full-page picture with the pointer off every link, so none shows hovered. */
async function screenshot(page, file) {
  await page.mouse.move(0, 0);
  await page.screenshot({ path: file, fullPage: true });
}

/* The <li> of the thread list whose title link reads title. */
const threadRow = (page, title) =>
  page.locator('ul.threads li').filter({ has: page.locator('a.title', { hasText: title }) });

/* ---- The walk through the forum ---------------------------------- */

const USER = 'alice';
const EMAIL = 'alice@example.org';
const PASSWORD = 'correct horse battery staple';
/* Markup in what people type must arrive as text, in the DOM as well. */
const TITLE = 'Tabs or spaces? <b>Both</b> & neither';
const CONTENT = 'I indent with tabs.\nAlign with spaces.';
const REPLY = 'Spaces, always.\n<i>Not italic</i> & not a tag.';

async function walk(page, context, opts) {
  let threadPath = '';

  await step('a visitor sees the newest threads with log-in and sign-up links', async () => {
    const answer = await page.goto(`${BASE}/index`);
    checkEqual(answer.status(), 200, 'status of /index');
    checkEqual(await text(page.locator('main h1')), 'Newest threads', 'heading');
    check(await threadRow(page, 'Welcome to the forum').count() === 1, 'the welcome thread is not listed');
    checkEqual(await page.locator('input[name="title"]').count(), 0, 'thread forms for a visitor');
    await checkLoggedOut(page, context);
  });

  await step('the browser refuses a sign-up that breaks a rule', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Sign up', exact: true }).click(), /\/signup$/);
    const form = page.locator('form[action="/api/signup"]');
    const sent = [];
    const onRequest = (r) => { if (new URL(r.url()).pathname === '/api/signup') sent.push(r.method()); };
    page.on('request', onRequest);
    try {
      /* A name with a space at its end, and a password one byte short. */
      for (const [field, bad, flag] of [['username', `${USER} `, 'patternMismatch'],
                                        ['password1', PASSWORD.slice(0, 7), 'tooShort']]) {
        await form.locator('input[name="username"]').fill(USER);
        await form.locator('input[name="email"]').fill(EMAIL);
        await form.locator('input[name="password1"]').fill(PASSWORD);
        await form.locator('input[name="password2"]').fill(PASSWORD);
        const input = form.locator(`input[name="${field}"]`);
        await input.fill(bad);
        /* The browser fires "invalid" on the field when it stops the submission. */
        await input.evaluate((el) => {
          window.refusedField = '';
          el.addEventListener('invalid', () => { window.refusedField = el.name; }, { once: true });
        });
        await form.getByRole('button', { name: 'Sign up' }).click();
        checkEqual(await page.evaluate(() => window.refusedField), field, `field the browser refused for "${bad}"`);
        check(await input.evaluate((el, f) => el.validity[f], flag), `${field} "${bad}" is not ${flag}`);
      }
    } finally {
      page.off('request', onRequest);
    }
    checkEqual(sent.length, 0, 'sign-up requests sent');
    check(/\/signup$/.test(page.url()), `left the sign-up page for ${page.url()}`);
  });

  await step('sign up', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Sign up', exact: true }).click(), /\/signup$/);
    checkEqual(await text(page.locator('main h1')), 'Sign up', 'heading');
    const form = page.locator('form[action="/api/signup"]');
    await form.locator('input[name="username"]').fill(USER);
    await form.locator('input[name="email"]').fill(EMAIL);
    await form.locator('input[name="password1"]').fill(PASSWORD);
    await form.locator('input[name="password2"]').fill(PASSWORD);
    await loadsPage(page, () => form.getByRole('button', { name: 'Sign up' }).click(), /\/index$/);
    await checkLoggedInAs(page, USER);
    checkEqual(await page.locator('form[action="/api/post"] input[name="title"]').count(), 1, 'thread forms');
  });

  await step('log out', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Log out' }).click(), /\/index$/);
    await checkLoggedOut(page, context);
    checkEqual(await page.locator('input[name="title"]').count(), 0, 'thread forms after logging out');
  });

  await step('log in', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Log in', exact: true }).click(), /\/login$/);
    checkEqual(await text(page.locator('main h1')), 'Log in', 'heading');
    const form = page.locator('form[action="/api/login"]');
    await form.locator('input[name="username"]').fill(USER);
    await form.locator('input[name="password"]').fill(PASSWORD);
    await loadsPage(page, () => form.getByRole('button', { name: 'Log in' }).click(), /\/index$/);
    await checkLoggedInAs(page, USER);
  });

  await step('start a thread', async () => {
    const form = page.locator('form[action="/api/post"]');
    await form.locator('input[name="title"]').fill(TITLE);
    await form.locator('textarea[name="content"]').fill(CONTENT);
    await loadsPage(page, () => form.getByRole('button', { name: 'Start thread' }).click(),
      /\/thread\?id=\d+$/);
    threadPath = new URL(page.url()).pathname + new URL(page.url()).search;
    const heading = page.locator('article h1');
    checkEqual(await text(heading), TITLE, 'thread title');
    checkEqual(await heading.locator('b').count(), 0, 'elements made from the title');
    checkEqual(await page.locator('article .post').textContent(), CONTENT, 'thread text');
    check((await text(page.locator('article .meta'))).startsWith(`by ${USER} on `), 'thread author');
  });

  await step('the index lists the new thread first', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
    const first = page.locator('ul.threads li').first();
    checkEqual(await text(first.locator('a.title')), TITLE, 'first title on the index');
    checkEqual(await first.locator('a.title').getAttribute('href'), threadPath, 'link of the first thread');
    check(/^by alice on .*\b0 repl/.test(await text(first.locator('.meta'))), 'author and reply count on the index');
    check(await threadRow(page, 'Welcome to the forum').count() === 1, 'the welcome thread left the index');
  });

  await step('the hot page lists the new thread', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Hot' }).click(), /\/hot$/);
    checkEqual(await text(page.locator('main h1')), 'Hot threads', 'heading');
    checkEqual(await threadRow(page, TITLE).count(), 1, 'rows of the new thread on the hot page');
  });

  await step('open the thread from the hot page', async () => {
    await loadsPage(page, () => threadRow(page, TITLE).locator('a.title').click(), /\/thread\?id=\d+$/);
    checkEqual(new URL(page.url()).search, new URL(BASE + threadPath).search, 'thread opened');
    checkEqual(await text(page.locator('article h1')), TITLE, 'thread title');
    checkEqual(await page.locator('li.reply').count(), 0, 'replies before replying');
  });

  await step('reply and see the reply', async () => {
    const form = page.locator('form[action="/api/post"]');
    checkEqual(await form.locator('input[name="thread"]').getAttribute('value'),
      new URL(BASE + threadPath).searchParams.get('id'), 'thread field of the reply form');
    await form.locator('textarea[name="content"]').fill(REPLY);
    await loadsPage(page, () => form.getByRole('button', { name: 'Reply' }).click(), /\/thread\?id=\d+$/);
    checkEqual(new URL(page.url()).search, new URL(BASE + threadPath).search, 'thread after replying');
    const replies = page.locator('li.reply');
    checkEqual(await replies.count(), 1, 'replies');
    checkEqual(await replies.locator('.post').textContent(), REPLY, 'reply text');
    checkEqual(await replies.locator('i').count(), 0, 'elements made from the reply');
    check((await text(replies.locator('.meta'))).startsWith(`${USER} wrote on `), 'reply author');
    await screenshot(page, path.join(opts.out, 'forum-thread.png'));
  });

  await step('the index counts the reply', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Newest' }).click(), /\/index$/);
    check(/\b1 repl(y|ies)\b/.test(await text(threadRow(page, TITLE).locator('.meta'))),
      'reply count of the thread on the index');
    await screenshot(page, path.join(opts.out, 'forum-index.png'));
  });

  await step('log out, and the thread offers no reply form', async () => {
    await loadsPage(page, () => page.getByRole('link', { name: 'Log out' }).click(), /\/index$/);
    await checkLoggedOut(page, context);
    await loadsPage(page, () => threadRow(page, TITLE).locator('a.title').click(), /\/thread\?id=\d+$/);
    checkEqual(await page.locator('form[action="/api/post"]').count(), 0, 'reply forms for a visitor');
    checkEqual(await page.locator('li.reply .post').textContent(), REPLY, 'reply shown to a visitor');
  });
}

/* ---- Main -------------------------------------------------------- */

async function main() {
  const opts = parseOptions(process.argv.slice(2));
  const executablePath = findChromium();
  if (!executablePath) skip('no chromium on PATH (Debian package "chromium")');
  let chromium;
  try {
    ({ chromium } = await import('playwright-core'));
  } catch {
    skip(`playwright-core is not installed: run "npm ci" in ${here}`);
  }
  fs.mkdirSync(opts.out, { recursive: true });

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'forum-browser-profile-'));
  const abandon = (why) => {
    console.error(why);
    killForum();
    for (const dir of [profile, forum.dir]) if (dir) fs.rmSync(dir, { recursive: true, force: true });
    process.exit(1);
  };
  const onSignal = (sig) => abandon(`stopped by ${sig}`);
  for (const sig of ['SIGINT', 'SIGTERM', 'SIGHUP']) process.on(sig, onSignal);
  setTimeout(() => abandon(`not finished after ${RUN_LIMIT_MS / 1000} s`), RUN_LIMIT_MS).unref();

  let context = null;
  let page = null;
  let failed = false;
  try {
    await startForum(opts);
    context = await chromium.launchPersistentContext(profile, {
      executablePath,
      headless: true,   /* Playwright passes --headless */
      chromiumSandbox: process.getuid() !== 0,   /* --no-sandbox only as root */
      args: ['--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
      viewport: { width: 1000, height: 760 },
      timeout: STEP_TIMEOUT_MS,
    });
    page = context.pages()[0] || await context.newPage();
    page.setDefaultTimeout(STEP_TIMEOUT_MS);

    /* Whatever the walk checks, the pages must also load cleanly: no
    ** script errors, no failed answers, and nothing fetched from
    ** anywhere but the forum. */
    const problems = [];
    page.on('pageerror', (e) => problems.push(`script error: ${e.message}`));
    page.on('requestfailed', (r) => problems.push(`request failed: ${r.url()}`));
    page.on('response', (r) => { if (r.status() >= 400) problems.push(`${r.status()} for ${r.url()}`); });
    page.on('request', (r) => {
      if (!r.url().startsWith(`${BASE}/`)) problems.push(`request outside the forum: ${r.url()}`);
    });

    await walk(page, context, opts);
    await step('no script errors, failed answers or outside requests', async () => {
      check(problems.length === 0, problems.join('\n'));
    });
  } catch (e) {
    failed = true;
    console.error(`\n${e.stack || e.message}`);
    if (page) {
      console.error(`page at failure: ${page.url()}`);
      await page.screenshot({ path: path.join(opts.out, 'forum-failure.png'), fullPage: true }).catch(() => {});
    }
  } finally {
    if (context) await context.close().catch(() => {});
    await stopForum();
    fs.rmSync(profile, { recursive: true, force: true });
    if (forum.dir) {
      if (failed) {
        console.error(`forum stderr (kept in ${forum.dir}):\n${tail(path.join(forum.dir, 'stderr.txt'), 40)}`);
      } else {
        fs.rmSync(forum.dir, { recursive: true, force: true });
      }
    }
  }
  console.log(`${passed} passed, ${failed ? 1 : 0} failed`);
  if (!failed) console.log(`screenshots: ${path.join(opts.out, 'forum-index.png')}, ${path.join(opts.out, 'forum-thread.png')}`);
  process.exit(failed ? 1 : 0);
}

main();
