import { describe, expect, it } from "vitest";
import {
  documentTypesText,
  withFolderRead,
  aiActive,
  formFromSettings,
  formProblem,
  isOfficeNetworkHost,
  keyStatus,
  pillText,
  saveRequest,
  testRequest,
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
    office_network_http: false,
    from_environment: false,
    keyring_available: true,
    built_in_service_url: null,
    ...over,
  };
}

function form(over: Partial<SettingsForm> = {}): SettingsForm {
  return { route: "openai", serverUrl: "", serviceUrl: "", model: "", apiKey: "", removeKey: false, officeNetwork: false, ...over };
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
    ["an office server over plain http carries the agreement",
      form({ serverUrl: "http://192.168.1.20:8080/v1", officeNetwork: true }), settings(),
      { route: "openai", base_url: "http://192.168.1.20:8080/v1", model: null, office_network_http: true }],
    ["an agreement left ticked goes no further than the address that needs it",
      form({ serverUrl: "https://ai.office.example/v1", officeNetwork: true }), settings(),
      { route: "openai", base_url: "https://ai.office.example/v1", model: null }],
  ])("%s", (_name, typed, ai, expected, keyringRefused) => {
    expect(saveRequest(typed, ai, keyringRefused)).toEqual(expected);
  });
});

describe("what Test sends: the dialog as it stands", () => {
  it("the typed key, the empty key of a removal, or nothing for the saved key; never the file consent", () => {
    const ai = settings({ keyring_available: false, key_saved: true });
    expect(testRequest(form({ serverUrl: "http://gpu-box:8080/v1", apiKey: "sk-1", officeNetwork: true }), ai)).toEqual({
      route: "openai", base_url: "http://gpu-box:8080/v1", model: null, api_key: "sk-1", office_network_http: true,
    });
    expect(testRequest(form({ removeKey: true }), ai)).toEqual({ route: "openai", base_url: null, model: null, api_key: "" });
    expect(testRequest(form(), ai)).toEqual({ route: "openai", base_url: null, model: null });
  });
});

describe("which hosts are on the office network", () => {
  it.each<[string, boolean]>([
    ["10.0.0.5", true], ["172.16.0.1", true], ["172.31.255.1", true], ["172.32.0.1", false],
    ["192.168.1.20", true], ["169.254.3.4", true], ["127.0.0.2", true], ["8.8.8.8", false],
    ["[::1]", true], ["[fe80::1]", true], ["[fd12:3456::1]", true], ["[2001:db8::1]", false],
    ["[::ffff:192.168.1.2]", true], ["gpu-box", true], ["GPU-BOX.", true], ["gpu-box.local", true],
    ["ai.office.example", false], ["3232235777", false], ["", false],
  ])("%s", (host, office) => {
    expect(isOfficeNetworkHost(host)).toBe(office);
  });
});

describe("checks before saving", () => {
  const HTTPS_ONLY =
    "An https address is required; plain http is only allowed for this computer or a computer on the office network (a private address such as 192.168.1.20, a .local name or a name without dots).";
  const AGREE =
    "This server is on the office network and uses plain http: tick the box above to agree that the office network can see the requests, or use an https address.";
  it.each<[string, SettingsForm, AiSettings, string | null]>([
    ["a local server", form({ serverUrl: "http://127.0.0.1:8080/v1" }), settings(), null],
    ["localhost in capitals", form({ serverUrl: "http://LOCALHOST:11434/v1" }), settings(), null],
    ["IPv6 loopback", form({ serverUrl: "http://[::1]:8080/v1" }), settings(), null],
    ["public OpenAI by leaving it empty", form(), settings(), null],
    ["plain http elsewhere", form({ serverUrl: "http://ai.office.example/v1" }), settings(), HTTPS_ONLY],
    ["plain http to the office network, not agreed", form({ serverUrl: "http://10.1.2.3:8080/v1" }), settings(), AGREE],
    ["plain http to the office network, agreed", form({ serverUrl: "http://10.1.2.3:8080/v1", officeNetwork: true }), settings(), null],
    ["the service by a .local name, agreed", form({ route: "service", serviceUrl: "http://ai.local/prod", officeNetwork: true }), settings(), null],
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

describe("reading inside documents", () => {
  it.each<[string[], string]>([
    [["pdf"], "PDF files"],
    [["pdf", "docx", "dxf"], "PDF, DOCX and DXF files"],
  ])("names the types read: %j", (types, text) => {
    expect(documentTypesText(types)).toBe(text);
  });
  it("a cleared folder is skipped once, a ticked one read again", () => {
    expect(withFolderRead([], "/a", false)).toEqual(["/a"]);
    expect(withFolderRead(["/a"], "/a", false)).toEqual(["/a"]);
    expect(withFolderRead(["/a", "/b"], "/a", true)).toEqual(["/b"]);
  });
});
