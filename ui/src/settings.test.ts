import { describe, expect, it } from "vitest";
import {
  aiActive,
  formFromSettings,
  formProblem,
  keyStatus,
  pillText,
  saveRequest,
  type AiSettings,
  type SettingsForm,
} from "./settings";

function settings(over: Partial<AiSettings> = {}): AiSettings {
  return {
    route: "off",
    base_url: null,
    model: null,
    key_saved: false,
    key_store: null,
    from_environment: false,
    keyring_available: true,
    built_in_service_url: null,
    ...over,
  };
}

function form(over: Partial<SettingsForm> = {}): SettingsForm {
  return { route: "openai", serverUrl: "", serviceUrl: "", model: "", apiKey: "", removeKey: false, ...over };
}

describe("whether AI is active (the pill)", () => {
  it.each<[string, AiSettings | null, boolean]>([
    ["not known yet", null, false],
    ["off", settings(), false],
    ["a saved server without a key", settings({ route: "openai", base_url: "http://127.0.0.1:8080/v1" }), true],
    ["the environment's OpenAI route without its key", settings({ route: "openai", from_environment: true }), false],
    ["the environment's OpenAI route with its key", settings({ route: "openai", from_environment: true, key_saved: true }), true],
    ["the service at a typed address", settings({ route: "service", base_url: "https://ai.office.example" }), true],
    ["the service with no address anywhere", settings({ route: "service" }), false],
    ["the build's service", settings({ route: "service", built_in_service_url: "https://ai.vendor.example/prod" }), true],
  ])("%s", (_name, ai, active) => {
    expect(aiActive(ai)).toBe(active);
    expect(pillText(ai)).toBe(active ? "AI assistance active" : "Local search rules");
  });
});

describe("what Save sends", () => {
  const KEY = "sk-typed-0123456789";
  it.each<[string, SettingsForm, AiSettings, object, boolean?]>([
    [
      "a server with a typed key goes to the keyring",
      form({ serverUrl: " http://127.0.0.1:8080/v1 ", model: " llama ", apiKey: ` ${KEY} ` }),
      settings(),
      { route: "openai", base_url: "http://127.0.0.1:8080/v1", model: "llama", api_key: KEY },
    ],
    [
      "without a keyring the page has said where the key goes",
      form({ apiKey: KEY }),
      settings({ keyring_available: false }),
      { route: "openai", base_url: null, model: null, api_key: KEY, store_key_in_file: true },
    ],
    [
      "after the keyring refused the key, the dialog has said it goes to the file",
      form({ apiKey: KEY }),
      settings(),
      { route: "openai", base_url: null, model: null, api_key: KEY, store_key_in_file: true },
      true,
    ],
    ["an empty key field keeps the saved key", form({ serverUrl: "http://localhost:1234/v1" }), settings({ key_saved: true }),
      { route: "openai", base_url: "http://localhost:1234/v1", model: null }],
    ["Remove key sends the empty key", form({ removeKey: true, apiKey: KEY }), settings({ key_saved: true }),
      { route: "openai", base_url: null, model: null, api_key: "" }],
    ["the service sends its address, no model and no key",
      form({ route: "service", serviceUrl: "https://ai.office.example", model: "m", apiKey: KEY }), settings(),
      { route: "service", base_url: "https://ai.office.example", model: null }],
    ["off sends no address", form({ route: "off", serverUrl: "http://127.0.0.1:8080/v1" }), settings(),
      { route: "off", base_url: null, model: null }],
  ])("%s", (_name, typed, ai, expected, keyringRefused) => {
    expect(saveRequest(typed, ai, keyringRefused)).toEqual(expected);
  });
});

describe("checks before saving", () => {
  const HTTPS_ONLY =
    "An https address is required; plain http is only allowed for this computer (127.0.0.1, ::1 or localhost).";
  it.each<[string, SettingsForm, AiSettings, string | null]>([
    ["a local server", form({ serverUrl: "http://127.0.0.1:8080/v1" }), settings(), null],
    ["localhost in capitals", form({ serverUrl: "http://LOCALHOST:11434/v1" }), settings(), null],
    ["IPv6 loopback", form({ serverUrl: "http://[::1]:8080/v1" }), settings(), null],
    ["public OpenAI by leaving it empty", form(), settings(), null],
    ["plain http elsewhere", form({ serverUrl: "http://ai.office.example/v1" }), settings(), HTTPS_ONLY],
    ["not an address", form({ serverUrl: "127.0.0.1:8080" }), settings(),
      "This address cannot be read. Write it in full, for example http://127.0.0.1:8080/v1."],
    ["another scheme", form({ serverUrl: "ftp://ai.office.example" }), settings(),
      "Unsupported address scheme: an https address is required."],
    ["the service without any address", form({ route: "service" }), settings(),
      "Enter the address of the Corvina AI service."],
    ["the service with the build's address", form({ route: "service" }),
      settings({ built_in_service_url: "https://ai.vendor.example/prod" }), null],
    ["off checks nothing", form({ route: "off", serverUrl: "http://x.example" }), settings(), null],
  ])("%s", (_name, typed, ai, problem) => {
    expect(formProblem(typed, ai)).toBe(problem);
  });
});

describe("the dialog never holds the saved key", () => {
  it("starts with an empty key field and says only where the key is", () => {
    const saved = settings({ route: "openai", base_url: "http://127.0.0.1:8080/v1", model: "m", key_saved: true, key_store: "keyring" });
    expect(formFromSettings(saved)).toEqual(form({ serverUrl: "http://127.0.0.1:8080/v1", model: "m" }));
    expect(keyStatus(saved)).toBe("A key is saved in the desktop keyring.");
    expect(keyStatus({ ...saved, key_store: "file" })).toBe("A key is saved in a file only you can read.");
    expect(keyStatus(settings())).toBe("No key saved.");
    expect(keyStatus(settings({ from_environment: true, key_saved: true }))).toBe("A key is set by the environment.");
  });
  it("shows the build's service address as a placeholder, a typed one as typed", () => {
    const built = "https://ai.vendor.example/prod";
    expect(formFromSettings(settings({ route: "service", base_url: built, built_in_service_url: built })).serviceUrl).toBe("");
    expect(formFromSettings(settings({ route: "service", base_url: "https://x.example", built_in_service_url: built })).serviceUrl)
      .toBe("https://x.example");
  });
});
