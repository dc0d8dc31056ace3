// The AI set-up journey of a new user: a fresh data folder and no AI variables, so nothing is
// set up; the page says so honestly, searches with the local rules, and the Settings dialog
// sets up a loopback OpenAI-compatible server, tests it and searches with it. The slow-AI
// "Skip AI" path ends it. The built page in Debian's chromium against `corvina serve`;
// screenshots of the dialog go to build/screenshots.
// Usage: node e2e/settings_journey.mjs [--corvina PATH] [--screenshots DIR]
import assert from "node:assert/strict";
import { existsSync, readFileSync, rmSync, statSync } from "node:fs";
import { dirname, join } from "node:path";
import { launchBrowser } from "./browser.mjs";
import { createSteps, journeyOptions, makeOfficeTree, startAiServer, startServe, tempDir } from "./harness.mjs";

const { corvina, shots } = journeyOptions();

const { step, failed, finish } = createSteps();

const KEY = "e2e-secret-key-0123456789";
// A new user's machine: none of the AI variables, and no keyring (no session bus).
for (const name of ["CORVINA_API_BASE_URL", "OPENAI_API_KEY", "OPENAI_MODEL", "OPENAI_BASE_URL"]) {
  delete process.env[name];
}
const ai = await startAiServer();
const dataDir = tempDir("corvina-settings-data-");
const treeRoot = makeOfficeTree(join(tempDir("corvina-settings-tree-"), "Office"));
const serve = await startServe(corvina, dataDir, {
  DBUS_SESSION_BUS_ADDRESS: "unix:path=/nonexistent/corvina-e2e-bus",
});
const { browser, close } = await launchBrowser();
const context = await browser.newContext({ viewport: { width: 1240, height: 820 }, locale: "en-US" });
const page = await context.newPage();
const answers = [];
const errors = [];
page.on("response", async (r) => {
  if (/\/api\/[a-z_]+$/.test(r.url())) answers.push(await r.text().catch(() => ""));
});
page.on("pageerror", (e) => errors.push(e.message));
await page.goto(serve.url);

const button = (name) => page.getByRole("button", { name, exact: true });
/** What a search said, beside its results. */
const outcome = () => page.locator(".outcome");
async function expectOutcome(text) {
  await page.locator(".outcome", { hasText: text }).waitFor({ timeout: 15000 });
}
async function expectFolderNote(text) {
  await page.locator(".folder-note", { hasText: text }).waitFor({ timeout: 15000 });
}
const dialog = page.getByRole("dialog", { name: "Settings" });

await step("nothing set up: the pill says local rules and a search adds no note", async () => {
  await page.locator(".startup").waitFor({ state: "detached" });
  await button("Local search rules").waitFor();
  assert.equal(await page.getByText("AI assistance active").count(), 0);
  await button("Add folder").click();
  const picker = page.getByRole("dialog", { name: "Choose a folder to scan" });
  await picker.getByLabel("Folder path").fill(treeRoot);
  await picker.getByRole("button", { name: "Add folder" }).click();
  await expectFolderNote("Folder added.");
  await page.getByLabel("Keywords").fill("bridge deck");
  await button("Find best matches").click();
  await expectOutcome("likely match");
  assert.match(await outcome().innerText(), /^Found \d+ likely match(es)?\.$/, "no AI note: nothing failed");
  assert.equal(ai.state.requests.length, 0, "no AI request was made");
});

await step("Organize offers the local rules and setting AI up instead of an error", async () => {
  await page.getByRole("button", { name: "Organize", exact: true }).click();
  await button("Use local rules").waitFor();
  await button("Set up AI").waitFor();
  assert.equal(await button("Generate suggestions").count(), 0);
  await page.getByText("AI assistance is not set up").first().waitFor();
  // "Set up AI" opens the Settings dialog; Cancel leaves everything as it was.
  await button("Set up AI").click();
  await dialog.waitFor();
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "hidden" });
  await button("Use local rules").click();
  await page.locator(".suggestion-card").first().waitFor();
  assert.equal(ai.state.requests.length, 0);
});

await step("the Settings dialog: off at first, a refused address, the keyring sentence", async () => {
  await button("Settings").click();
  await dialog.waitFor();
  assert.equal(await dialog.getByRole("radio", { name: /^Off/ }).isChecked(), true);
  await page.screenshot({ path: join(shots, "settings-off-1240.png") });
  await dialog.getByRole("radio", { name: /OpenAI-compatible server/ }).check();
  await dialog.getByLabel("Server address").fill("http://ai.office.example/v1");
  await dialog.getByText("An https address is required; plain http is only allowed for this computer").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Save" }).isDisabled(), true);
  await dialog.getByLabel("Server address").fill(`${ai.url}/v1`);
  await dialog.getByLabel("Model").fill("e2e-model");
  await dialog.getByLabel("API key").fill(KEY);
  await dialog.getByText("Your desktop has no keyring; the key will be stored in a file only you can read.").waitFor();
  await page.screenshot({ path: join(shots, "settings-openai-1240.png") });
});

await step("an office server over plain http needs the box that says the network can see it", async () => {
  await dialog.getByLabel("Server address").fill("http://192.168.1.20:8080/v1");
  const agree = dialog.getByRole("checkbox", { name: /Others on the office network can see what is sent/ });
  await agree.waitFor();
  await dialog.getByText("tick the box above to agree that the office network can see the requests").waitFor();
  assert.equal(await dialog.getByRole("button", { name: "Save" }).isDisabled(), true);
  await agree.check();
  assert.equal(await dialog.getByRole("button", { name: "Save" }).isDisabled(), false);
  await page.screenshot({ path: join(shots, "settings-office-network-1240.png") });
  // A public name stays refused, ticked or not.
  await dialog.getByLabel("Server address").fill("http://ai.office.example/v1");
  assert.equal(await agree.count(), 0);
  await dialog.getByText("An https address is required; plain http is only allowed for this computer").waitFor();
  await dialog.getByLabel("Server address").fill(`${ai.url}/v1`);
});

await step("Test tries what the dialog shows without saving; Cancel keeps the saved set-up", async () => {
  const file = join(dataDir, "settings.json");
  await dialog.getByRole("button", { name: "Test connection" }).click();
  await dialog.getByText(/^Connection works: the AI read a test search\. \(\d+ ms\)$/).waitFor({ timeout: 20000 });
  assert.ok(ai.state.authorizations.includes(`Bearer ${KEY}`), "the server got the typed key");
  assert.equal(existsSync(file), false, "testing saved nothing");
  assert.equal(await dialog.getByLabel("API key").inputValue(), KEY, "the typed key is still in the form");
  await page.screenshot({ path: join(shots, "settings-tested-1240.png") });
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "hidden" });
  assert.equal(existsSync(file), false, "Cancel saved nothing");
  await page.getByRole("button", { name: "Find files" }).click();
  await button("Local search rules").waitFor();
});

await step("Save keeps the set-up; the key stays hidden", async () => {
  await button("Settings").click();
  await dialog.waitFor();
  await dialog.getByRole("radio", { name: /OpenAI-compatible server/ }).check();
  await dialog.getByLabel("Server address").fill(`${ai.url}/v1`);
  await dialog.getByLabel("Model").fill("e2e-model");
  await dialog.getByLabel("API key").fill(KEY);
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "hidden" });
  const file = join(dataDir, "settings.json");
  assert.equal(statSync(file).mode & 0o777, 0o600);
  assert.equal(JSON.parse(readFileSync(file, "utf8")).ai.key_store, "file");
  await page.getByRole("button", { name: "Find files" }).click();
  await page.getByText("AI assistance active").waitFor();
  assert.equal(await button("Local search rules").count(), 0);
  // Reopened, the dialog says a key is saved and never shows it; Test uses the saved key.
  await button("Settings").click();
  await dialog.waitFor();
  assert.equal(await dialog.getByLabel("API key").inputValue(), "");
  await dialog.getByText("A key is saved in a file only you can read.").waitFor();
  const before = ai.state.authorizations.length;
  await dialog.getByRole("button", { name: "Test connection" }).click();
  await dialog.getByText(/^Connection works/).waitFor({ timeout: 20000 });
  assert.equal(ai.state.authorizations.at(-1), `Bearer ${KEY}`);
  assert.equal(ai.state.authorizations.length, before + 1);
  await dialog.getByRole("button", { name: "Cancel" }).click();
  await dialog.waitFor({ state: "hidden" });
});

await step("a search goes through the saved server", async () => {
  await button("Clear").click();
  await page.getByLabel("Description").fill("the drainage spreadsheet");
  await button("Find best matches").click();
  await expectOutcome("Found 1 likely match. AI interpreted the search details.");
});

await step("a slow AI: Skip AI searches at once with the local rules; the late answer is ignored", async () => {
  ai.state.mode = "slow";
  ai.state.delayMs = 5000;
  const before = ai.state.requests.length;
  await button("Clear").click();
  // Clear takes the last search's word away, so the one awaited below is this search's.
  assert.equal(await outcome().count(), 0);
  await page.getByLabel("Description").fill("the drainage spreadsheet");
  await button("Find best matches").click();
  const skip = button("Skip AI");
  await skip.waitFor();
  await page.screenshot({ path: join(shots, "search-skip-ai-1240.png") });
  const started = Date.now();
  await skip.click();
  // The local rules: "spreadsheet" is in no file name, so the drainage spreadsheet is a close match.
  await expectOutcome("No file has all of these words. 1 close match.");
  assert.ok(Date.now() - started < 4000, "the search did not wait for the AI");
  const local = await outcome().innerText();
  assert.doesNotMatch(local, /AI interpreted/);
  assert.equal(ai.state.requests.length, before + 1);
  const rows = await page.locator(".results-body .cell-name").allTextContents();
  // The late answer (keywords "drainage", type xlsx) must change nothing.
  await page.waitForTimeout(5500);
  assert.deepEqual(await page.locator(".results-body .cell-name").allTextContents(), rows);
  assert.equal(await outcome().innerText(), local);
  assert.equal(await skip.count(), 0);
  ai.state.mode = "ok";
});

await step("removing the key, then turning AI off, brings the local rules back", async () => {
  await button("Settings").click();
  await dialog.waitFor();
  await dialog.getByLabel("Remove the saved key").check();
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "hidden" });
  assert.equal(JSON.parse(readFileSync(join(dataDir, "settings.json"), "utf8")).ai.key_store, null);
  await button("Settings").click();
  await dialog.getByRole("radio", { name: /^Off/ }).check();
  await dialog.getByRole("button", { name: "Save" }).click();
  await dialog.waitFor({ state: "hidden" });
  await button("Local search rules").waitFor();
});

await step("the key never reached the page and nothing failed", async () => {
  for (const text of answers) assert.ok(!text.includes(KEY), `an answer carried the key: ${text.slice(0, 120)}`);
  assert.ok(!(await page.content()).includes(KEY));
  assert.deepEqual(errors, []);
});

await close();
const code = await serve.stop();
ai.close();
rmSync(dataDir, { recursive: true, force: true });
rmSync(dirname(treeRoot), { recursive: true, force: true });
await step("corvina serve stops cleanly", async () => assert.equal(code, 0));
finish();
