// What the end-to-end runs and the page benchmark share: their command-line options and named
// steps, a small office tree, a loopback stand-in for the OpenAI Responses API, and
// `corvina serve` started on a free port.
import { spawn } from "node:child_process";
import http from "node:http";
import { mkdirSync, mkdtempSync, utimesSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { crc32, deflateSync } from "node:zlib";
import { dirname, join, resolve } from "node:path";

const repo = resolve(dirname(new URL(import.meta.url).pathname), "../..");

/**
 * A journey's options: `--corvina PATH` (the built program), `--hold-read PATH` (the test tool
 * that reads the index as another program would; default: beside the program) and
 * `--screenshots DIR`.
 */
export function journeyOptions() {
  const arg = (name, fallback) => {
    const i = process.argv.indexOf(name);
    return i >= 0 ? process.argv[i + 1] : fallback;
  };
  const shots = resolve(arg("--screenshots", join(repo, "build/screenshots")));
  mkdirSync(shots, { recursive: true });
  const corvina = resolve(arg("--corvina", join(repo, "build/corvina")));
  const holdRead = resolve(arg("--hold-read", join(dirname(corvina), "corvina_hold_read")));
  return { repo, corvina, holdRead, shots };
}

/**
 * Named steps that each pass or fail on their own: a failed step prints its first stack
 * lines and the journey goes on; `finish` prints the tally and ends the process with it.
 */
export function createSteps() {
  let failures = 0;
  return {
    async step(name, fn) {
      const started = Date.now();
      try {
        await fn();
        console.log(`ok   ${name} (${Date.now() - started} ms)`);
      } catch (error) {
        failures += 1;
        console.log(`FAIL ${name}\n     ${String(error?.stack ?? error).split("\n").slice(0, 6).join("\n     ")}`);
      }
    },
    failed: () => failures,
    finish() {
      console.log(failures ? `${failures} step(s) failed` : "all steps passed");
      process.exit(failures ? 1 : 0);
    },
  };
}

export const NASTY_NAME = "<img src=x onerror=alert(1)>.pdf";

const DAY = 86400;

/** A small tree whose files each show one behaviour; times relative to now. */
export function makeOfficeTree(root) {
  const now = Math.floor(Date.now() / 1000);
  const files = [
    ["Jobs/Bridge-42/drawings/Bridge Deck Design rev3.dwg", 420_000, 2],
    ["Jobs/Bridge-42/drawings/bridge deck design (copy).dwg", 410_000, 40],
    ["Jobs/Bridge-42/drawings/Bridge Deck Design rev10.dwg", 430_000, 1],
    ["Jobs/Bridge-42/calcs/Drainage Estimate.xlsx", 52_000, 1],
    ["Jobs/Bridge-42/calcs/retaining wall calc.xlsx", 61_000, 5],
    ["Jobs/Bridge-42/reports/Final Report.docx", 880_000, 12],
    ["Jobs/Bridge-42/reports/" + NASTY_NAME, 2_048, 3],
    ["Jobs/Road-7/site photo 1.jpg", 2_400_000, 20],
    ["Jobs/Road-7/site photo 2.jpg", 2_300_000, 20],
    ["Jobs/Road-7/notes.txt", 900, 60],
    ["Downloads/old tender.pdf", 1_500_000, 400],
    ["Downloads/invoice 2023.pdf", 120_000, 500],
  ];
  // A folder without files: the folder filter shows it as "Not indexed".
  mkdirSync(join(root, "Archive"), { recursive: true });
  for (const [rel, size, ageDays] of files) {
    const path = join(root, rel);
    mkdirSync(dirname(path), { recursive: true });
    writeFileSync(path, Buffer.alloc(size, 120));
    const t = now - ageDays * DAY;
    utimesSync(path, t, t);
  }
  return root;
}

/**
 * A real PDF of one A4 page: a title block and a few lines of text, with an Info dictionary,
 * so the preview has a first page to draw and facts to show.
 */
export function makePdf(title, lines) {
  const esc = (t) => t.replace(/[\\()]/g, (c) => `\\${c}`);
  const text = [
    "0.2 0.4 0.6 rg 40 760 515 50 re f",
    `BT /F1 22 Tf 1 1 1 rg 56 778 Td (${esc(title)}) Tj ET`,
    ...lines.map((line, i) => `BT /F1 12 Tf 0 0 0 rg 56 ${720 - 18 * i} Td (${esc(line)}) Tj ET`),
    "0 0 0 RG 2 w 56 120 483 300 re S",
  ].join("\n");
  const objects = [
    "<< /Type /Catalog /Pages 2 0 R >>",
    "<< /Type /Pages /Kids [4 0 R] /Count 1 >>",
    "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
    "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> >> /Contents 5 0 R >>",
    `<< /Length ${Buffer.byteLength(text)} >>\nstream\n${text}\nendstream`,
    `<< /Title (${esc(title)}) /Author (J. Engineer) >>`,
  ];
  let pdf = "%PDF-1.4\n";
  const offsets = [];
  objects.forEach((body, i) => {
    offsets.push(Buffer.byteLength(pdf));
    pdf += `${i + 1} 0 obj\n${body}\nendobj\n`;
  });
  const xref = Buffer.byteLength(pdf);
  pdf += `xref\n0 ${objects.length + 1}\n0000000000 65535 f \n`;
  for (const offset of offsets) pdf += `${String(offset).padStart(10, "0")} 00000 n \n`;
  pdf += `trailer\n<< /Size ${objects.length + 1} /Root 1 0 R /Info ${objects.length} 0 R >>\nstartxref\n${xref}\n%%EOF\n`;
  return Buffer.from(pdf, "latin1");
}

/** A real RGB PNG of `width` x `height`: a sky over a green field with a road. */
export function makePng(width, height) {
  const chunk = (type, data) => {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, "latin1"), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body) >>> 0);
    return Buffer.concat([length, body, crc]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 2; // RGB
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) {
    const row = y * (width * 3 + 1);
    for (let x = 0; x < width; x++) {
      const road = Math.abs(x - width / 2) < (y - height / 2) * 0.4;
      const [r, g, b] = y < height / 2 ? [120 + (y * 100) / height, 170, 230] : road ? [90, 90, 95] : [70, 150, 60];
      raw[row + 1 + 3 * x] = r;
      raw[row + 2 + 3 * x] = g;
      raw[row + 3 + 3 * x] = b;
    }
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk("IHDR", header),
    chunk("IDAT", deflateSync(raw)),
    chunk("IEND", Buffer.alloc(0)),
  ]);
}

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

function reply(res, status, body) {
  res.writeHead(status, { "Content-Type": "application/json" });
  res.end(typeof body === "string" ? body : JSON.stringify(body));
}

/**
 * An OpenAI Responses API on loopback. `state.mode` decides every answer: "ok" answers the
 * schema the request names; "down" answers 500; "busy" answers 429; "slow" answers as "ok"
 * after `state.delayMs` (4 s by default).
 */
export function startAiServer() {
  const state = { mode: "ok", requests: [], authorizations: [] };
  const server = http.createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      let request = {};
      try {
        request = JSON.parse(body);
      } catch {
        return reply(res, 400, { error: "bad json" });
      }
      const schema = request?.text?.format?.name;
      state.requests.push(schema);
      state.authorizations.push(req.headers.authorization ?? null);
      if (state.mode === "down") return reply(res, 500, "boom");
      if (state.mode === "busy") return reply(res, 429, { error: { message: "Rate limit reached" } });
      if (state.mode === "slow") {
        // A slow model: the answer comes, but long after the user stopped waiting for it.
        const text = schema === "search_interpretation" ? interpretation(request) : suggestions(request);
        setTimeout(() => reply(res, 200, { output: [{ type: "message", content: [{ type: "output_text", text }] }] }), state.delayMs ?? 4000);
        return;
      }
      const text =
        schema === "search_interpretation"
          ? interpretation(request)
          : schema === "cleanup_suggestions"
            ? suggestions(request)
            : null;
      if (text === null) return reply(res, 400, { error: "unknown schema" });
      reply(res, 200, { output: [{ type: "message", content: [{ type: "output_text", text }] }] });
    });
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () =>
      resolve({ state, url: `http://127.0.0.1:${server.address().port}`, close: () => server.close() }),
    ),
  );
}

function interpretation(request) {
  const user = String(request.input?.[1]?.content ?? "").toLowerCase();
  if (user.includes("drainage")) {
    return JSON.stringify({ keywords: "drainage", extensions: ["xlsx"], rough_time: null });
  }
  return JSON.stringify({ keywords: null, extensions: [], rough_time: null });
}

/** Proposes a move, a stash and a rename over the files the prompt lists. */
function suggestions(request) {
  const user = String(request.input?.[1]?.content ?? "");
  const list = JSON.parse(user.slice(user.indexOf("Files:\n") + "Files:\n".length));
  const find = (re) => list.find((f) => re.test(f.name));
  const photo = list.filter((f) => /site photo/.test(f.name));
  const tender = find(/old tender/);
  const notes = find(/notes\.txt/);
  const out = [];
  if (photo.length) {
    out.push({
      kind: "Project files",
      action: "move",
      title: "Move site photos into Road-7 photos",
      reason: "Site photos sit loose in the job folder.",
      suggested_name: null,
      suggested_folder: `${photo[0].folder}/photos`,
      warning: null,
      file_indices: photo.map((f) => f.index),
    });
  }
  if (tender) {
    out.push({
      kind: "Old downloads",
      action: "stash",
      title: "Stash the old tender download",
      reason: "It has not been opened for more than a year.",
      suggested_name: null,
      suggested_folder: null,
      warning: "Check that the tender is closed before stashing it.",
      file_indices: [tender.index],
    });
  }
  if (notes) {
    out.push({
      kind: "Unclear names",
      action: "rename",
      title: "Give the Road-7 notes a clearer name",
      reason: "notes.txt says little about what it holds.",
      suggested_name: "Road-7 site notes.txt",
      suggested_folder: null,
      warning: null,
      file_indices: [notes.index],
    });
  }
  return JSON.stringify({ suggestions: out });
}

/** Starts `corvina serve --port 0` and resolves with the address it prints. */
export function startServe(corvina, dataDir, env) {
  const child = spawn(corvina, ["serve", "--port", "0", "--data-dir", dataDir], {
    env: { ...process.env, ...env },
    stdio: ["ignore", "pipe", "inherit"],
  });
  return new Promise((resolve, reject) => {
    let out = "";
    const timer = setTimeout(() => reject(new Error(`corvina serve printed no address: ${out}`)), 15000);
    child.on("exit", (code) => reject(new Error(`corvina serve exited with ${code}: ${out}`)));
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = /Corvina is running at (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{32})/.exec(out);
      if (m) {
        clearTimeout(timer);
        const stop = () =>
          new Promise((done) => {
            if (child.exitCode !== null) return done(child.exitCode);
            child.removeAllListeners("exit");
            child.on("exit", (code) => done(code));
            child.kill("SIGTERM");
          });
        resolve({ url: m[1], origin: new URL(m[1]).origin, stop });
      }
    });
  });
}
