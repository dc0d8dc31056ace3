// The pure logic of the AI set-up: whether AI is active (the pill), the Settings dialog's form
// and what Save sends, checks made before anything is sent, and the words shown about the key.
// The key itself only ever travels from the form to save_settings; nothing here keeps it.

export type AiRoute = "off" | "openai" | "service";

/** `get_settings`' "ai" record. */
export interface AiSettings {
  route: AiRoute;
  base_url: string | null;
  model: string | null;
  key_saved: boolean;
  key_store: "keyring" | "file" | null;
  /** The user agreed that plain http may go to a server on the office network. */
  office_network_http: boolean;
  from_environment: boolean;
  keyring_available: boolean;
  built_in_service_url: string | null;
}
export interface Settings {
  ai: AiSettings;
  /** Reading inside documents (older cores answer without it). */
  documents?: DocumentSettings;
}

/** Reading inside documents, as `get_settings` answers it and `save_settings` takes it. */
export interface DocumentSettings {
  read: boolean;
  /** Added folders whose documents are not read. */
  skipped_folders: string[];
  /** The file types read inside (answered only). */
  types?: string[];
}

/** The Settings dialog's sentence about the types read, e.g. "PDF, DOCX and DXF files". */
export function documentTypesText(types: string[]): string {
  const names = types.map((t) => t.toUpperCase());
  if (names.length <= 1) return `${names.join("")} files`;
  return `${names.slice(0, -1).join(", ")} and ${names[names.length - 1]} files`;
}

/** The skipped folders after the box of `folder` was ticked (`read`) or cleared. */
export function withFolderRead(skipped: string[], folder: string, read: boolean): string[] {
  const rest = skipped.filter((f) => f !== folder);
  return read ? rest : [...rest, folder];
}

/** What `save_settings` takes under "ai". */
export interface SaveAiSettings {
  route: AiRoute;
  base_url: string | null;
  model: string | null;
  /** Absent keeps the saved key; "" removes it. */
  api_key?: string;
  store_key_in_file?: boolean;
  /** Sent only as true: the dialog has said the office network can see the requests. */
  office_network_http?: boolean;
}

export interface AiTestResult {
  ok: boolean;
  message: string;
  milliseconds: number;
}

/** The core's answer when no route is chosen anywhere: nothing failed, nothing was sent. */
export const NOT_SET_UP = "AI assistance is not set up.";
/** The code the core sends beside NOT_SET_UP. */
export const NOT_SET_UP_CODE = "ai_not_set_up";

/** True when a failure says AI is not set up (by its code; by its text where no code came). */
export function isNotSetUp(failure: unknown): boolean {
  const code = (failure as { code?: unknown } | null)?.code;
  if (typeof code === "string" && code !== "") return code === NOT_SET_UP_CODE;
  const message = failure instanceof Error ? failure.message : String(failure);
  return message === NOT_SET_UP;
}
export const NO_KEYRING_NOTE =
  "Your desktop has no keyring; the key will be stored in a file only you can read.";
export const PILL_ACTIVE = "AI assistance active";
export const PILL_LOCAL = "Local search rules";
export const DEFAULT_MODEL = "gpt-5.6-luna";
export const PUBLIC_OPENAI_ROOT = "https://api.openai.com/v1";

export const ROUTES: { value: AiRoute; label: string; help: string }[] = [
  { value: "off", label: "Off", help: "Corvina uses its local search rules and sends nothing anywhere." },
  {
    value: "openai",
    label: "OpenAI-compatible server",
    help: "A model server on this computer or in your office (llama.cpp, Ollama, LM Studio, vLLM), or OpenAI itself.",
  },
  {
    value: "service",
    label: "Corvina AI service",
    help: "A Corvina AI service that someone runs for your office.",
  },
];

/** True when searches and Organize go to an AI: a route is chosen and can be used. */
export function aiActive(ai: AiSettings | null): boolean {
  if (!ai || ai.route === "off") return false;
  if (ai.route === "service") return !!(ai.base_url || ai.built_in_service_url);
  // The environment's OpenAI route needs its key; a saved server may need none.
  return !ai.from_environment || ai.key_saved;
}

export function pillText(ai: AiSettings | null): string {
  return aiActive(ai) ? PILL_ACTIVE : PILL_LOCAL;
}

/** The dialog's fields. The key field starts empty: a saved key is never shown. */
export interface SettingsForm {
  route: AiRoute;
  serverUrl: string;
  serviceUrl: string;
  model: string;
  apiKey: string;
  removeKey: boolean;
  /** The box saying the office network can see plain-http requests, as ticked. */
  officeNetwork: boolean;
}

export function formFromSettings(ai: AiSettings): SettingsForm {
  return {
    route: ai.route,
    serverUrl: ai.route === "openai" ? ai.base_url ?? "" : "",
    // The build's own address is shown as the placeholder, not typed in for the user.
    serviceUrl: ai.route === "service" && ai.base_url !== ai.built_in_service_url ? ai.base_url ?? "" : "",
    model: ai.model ?? "",
    apiKey: "",
    removeKey: false,
    officeNetwork: ai.office_network_http,
  };
}

function blankToNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

export const KEYRING_REFUSED_NOTE =
  "The desktop keyring did not take the key. Press Save again to store it in a file only you can read.";

/**
 * What Save sends. The key goes only when typed (or "" when removing it); it may go to the
 * file only once the dialog has said so: the desktop has no keyring, or its keyring refused.
 */
export function saveRequest(form: SettingsForm, ai: AiSettings, keyringRefused = false): SaveAiSettings {
  const request: SaveAiSettings = {
    route: form.route,
    base_url: blankToNull(form.route === "service" ? form.serviceUrl : form.serverUrl),
    model: form.route === "openai" ? blankToNull(form.model) : null,
  };
  if (form.route === "off") request.base_url = null;
  // The agreement goes with an address that needs it, and only with one.
  if (form.officeNetwork && needsOfficeAgreement(form)) request.office_network_http = true;
  if (form.removeKey) {
    request.api_key = "";
  } else if (form.route === "openai" && form.apiKey.trim() !== "") {
    request.api_key = form.apiKey.trim();
    // The dialog has said plainly where the key will go before Save was pressed.
    if (!ai.keyring_available || keyringRefused) request.store_key_in_file = true;
  }
  return request;
}

/**
 * What Test sends: the dialog as it stands, nothing saved. A typed key is tried (the removed
 * one is not); an empty key field tries the saved key.
 */
export function testRequest(form: SettingsForm, ai: AiSettings): SaveAiSettings {
  const request = saveRequest(form, ai);
  delete request.store_key_in_file;
  return request;
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "[::1]", "localhost"]);

function ipv4Bytes(host: string): number[] | null {
  const parts = host.split(".");
  if (parts.length !== 4 || !parts.every((p) => /^\d{1,3}$/.test(p))) return null;
  const bytes = parts.map(Number);
  return bytes.every((b) => b <= 255) ? bytes : null;
}

function officeIpv4([a, b]: number[]): boolean {
  return a === 10 || a === 127 || (a === 172 && b >= 16 && b <= 31) || (a === 192 && b === 168) || (a === 169 && b === 254);
}

/**
 * True for a host of the office network as the core judges it: a private or link-local IPv4
 * address, a loopback, link-local or private IPv6 address, a ".local" name or a name without
 * dots. `host` is a URL's hostname (IPv6 in brackets, as the URL writes it).
 */
export function isOfficeNetworkHost(host: string): boolean {
  const name = host.toLowerCase().replace(/\.$/, "");
  if (name === "") return false;
  const v4 = ipv4Bytes(name);
  if (v4) return officeIpv4(v4);
  if (name.startsWith("[")) {
    const bare = name.slice(1, -1).split("%")[0];
    if (bare === "::1") return true;
    if (/^fe[89ab][0-9a-f]?:/.test(bare)) return true;
    if (/^f[cd][0-9a-f]{0,2}:/.test(bare)) return true;
    const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(bare);
    const bytes = mapped ? ipv4Bytes(mapped[1]) : null;
    return bytes ? officeIpv4(bytes) : false;
  }
  if (!/^[a-z0-9.-]+$/.test(name) || /^[0-9.]+$/.test(name)) return false;
  return !name.includes(".") || name.endsWith(".local");
}

function typedAddress(form: SettingsForm): string {
  return (form.route === "service" ? form.serviceUrl : form.serverUrl).trim();
}

/** True when the typed address is plain http to the office network (not this computer). */
export function needsOfficeAgreement(form: SettingsForm): boolean {
  if (form.route === "off") return false;
  try {
    const url = new URL(typedAddress(form));
    const host = url.hostname.toLowerCase();
    return url.protocol === "http:" && !LOOPBACK_HOSTS.has(host) && isOfficeNetworkHost(host);
  } catch {
    return false;
  }
}

export const OFFICE_NETWORK_AGREEMENT =
  "Send requests to this server over plain http. Others on the office network can see what is sent: the searches you describe and the names of the files Corvina asks about.";
export const OFFICE_NETWORK_NEEDS_AGREEMENT =
  "This server is on the office network and uses plain http: tick the box above to agree that the office network can see the requests, or use an https address.";
export const HTTPS_REQUIRED =
  "An https address is required; plain http is only allowed for this computer or a computer on the office network (a private address such as 192.168.1.20, a .local name or a name without dots).";

/** Why Save cannot go ahead yet, in the words the core would use; null when it can. */
export function formProblem(form: SettingsForm, ai: AiSettings): string | null {
  if (form.route === "off") return null;
  const address = typedAddress(form);
  if (form.route === "service" && address === "" && !ai.built_in_service_url) {
    return "Enter the address of the Corvina AI service.";
  }
  if (address === "") return null;
  let url: URL;
  try {
    url = new URL(address);
  } catch {
    return "This address cannot be read. Write it in full, for example http://127.0.0.1:8080/v1.";
  }
  if (url.protocol === "http:" && !LOOPBACK_HOSTS.has(url.hostname.toLowerCase())) {
    if (!isOfficeNetworkHost(url.hostname)) return HTTPS_REQUIRED;
    if (!form.officeNetwork) return OFFICE_NETWORK_NEEDS_AGREEMENT;
  }
  if (url.protocol !== "http:" && url.protocol !== "https:") {
    return "Unsupported address scheme: an https address is required.";
  }
  return null;
}

/** The line under the key field: where the saved key is, never the key. */
export function keyStatus(ai: AiSettings): string {
  if (ai.from_environment) return ai.key_saved ? "A key is set by the environment." : "No key is set.";
  if (!ai.key_saved) return "No key saved.";
  return ai.key_store === "file"
    ? "A key is saved in a file only you can read."
    : "A key is saved in the desktop keyring.";
}

export function testResultText(result: AiTestResult): string {
  return `${result.message} (${result.milliseconds} ms)`;
}
