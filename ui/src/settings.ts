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
  from_environment: boolean;
  keyring_available: boolean;
  built_in_service_url: string | null;
}
export interface Settings {
  ai: AiSettings;
}

/** What `save_settings` takes under "ai". */
export interface SaveAiSettings {
  route: AiRoute;
  base_url: string | null;
  model: string | null;
  /** Absent keeps the saved key; "" removes it. */
  api_key?: string;
  store_key_in_file?: boolean;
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
  };
}

function blankToNull(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === "" ? null : trimmed;
}

/** The core's failure when a keyring answered but would not take the key. */
export const KEYRING_REFUSED_PREFIX = "Could not save the key in the desktop keyring: ";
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
  if (form.removeKey) {
    request.api_key = "";
  } else if (form.route === "openai" && form.apiKey.trim() !== "") {
    request.api_key = form.apiKey.trim();
    // The dialog has said plainly where the key will go before Save was pressed.
    if (!ai.keyring_available || keyringRefused) request.store_key_in_file = true;
  }
  return request;
}

const LOOPBACK_HOSTS = new Set(["127.0.0.1", "[::1]", "localhost"]);

/** Why Save cannot go ahead yet, in the words the core would use; null when it can. */
export function formProblem(form: SettingsForm, ai: AiSettings): string | null {
  if (form.route === "off") return null;
  const address = (form.route === "service" ? form.serviceUrl : form.serverUrl).trim();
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
    return "An https address is required; plain http is only allowed for this computer (127.0.0.1, ::1 or localhost).";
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
