import { execFileSync } from "node:child_process";
import { describe, expect, test } from "vitest";
import { clientKey, clientSlug, connectionBaseUrl, curlCommand, envLines, shellQuote } from "../../src/lib/connection";

describe("client key", () => {
  const long = "a".repeat(79) + "-" + "b".repeat(20);
  test.each([
    ["capitals, spaces and punctuation", "  My Cool App!  ", "my-cool-app"],
    ["runs of other characters become one dash", "Team__Ops  (Prod)", "team__ops-prod"],
    ["dashes are kept characters, not runs to fold", "a--b", "a--b"],
    ["non-ASCII letters are other characters", "Zürich Bot", "z-rich-bot"],
    ["empty", "", "byok"],
    ["punctuation only", "!!! ...", "byok"],
    ["dashes only", "---", "byok"],
    ["100 characters with a dash at 80 lose the trailing dash", long, "a".repeat(79)],
    ["exactly 80 characters", "c".repeat(85), "c".repeat(80)],
  ])("%s", (_l, name, slug) => {
    expect(clientSlug(name)).toBe(slug);
    expect(clientKey(name)).toBe("velmora-local-" + slug);
  });
});

describe("settings for another client", () => {
  test("base URL by format", () => {
    expect(connectionBaseUrl(9527, "openai")).toBe("http://127.0.0.1:9527/v1");
    expect(connectionBaseUrl(9527, "anthropic")).toBe("http://127.0.0.1:9527");
  });

  // The shell itself reads the quoted values back, so a quote inside cannot break out.
  const roundTrip = (script: string, variable: string) =>
    execFileSync("sh", ["-c", `${script}\nprintf %s "$${variable}"`], { encoding: "utf8" });

  test("env lines survive a quote in the model id", () => {
    const settings = {
      format: "openai" as const,
      baseUrl: "http://127.0.0.1:9527/v1",
      model: "velmora/it's $HOME `x`",
      apiKey: "velmora-local-byok",
    };
    const env = envLines(settings);
    expect(roundTrip(env, "OPENAI_MODEL")).toBe("velmora/it's $HOME `x`");
    expect(roundTrip(env, "OPENAI_BASE_URL")).toBe("http://127.0.0.1:9527/v1");
  });

  test("the curl command's body is the exact JSON", () => {
    const settings = {
      format: "anthropic" as const,
      baseUrl: "http://127.0.0.1:9527",
      model: "velmora/o'neil",
      apiKey: "velmora-local-x",
    };
    const cmd = curlCommand(settings);
    const body = execFileSync(
      "sh",
      ["-c", `curl() { while [ $# -gt 0 ]; do [ "$1" = -d ] && printf %s "$2"; shift; done; }\n${cmd}`],
      { encoding: "utf8" },
    );
    expect(JSON.parse(body)).toMatchObject({ model: "velmora/o'neil" });
    expect(cmd).toContain(shellQuote("http://127.0.0.1:9527/v1/messages"));
  });

  test("quoting", () => {
    expect(shellQuote("a'b")).toBe(`'a'\\''b'`);
    expect(shellQuote("")).toBe("''");
  });
});
