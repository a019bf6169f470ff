import { describe, expect, test } from "vitest";
import {
  MAX_ATTACHMENT_BYTES,
  addAttachments,
  parseDebugPreferences,
  parseHeaderLines,
  parametersObject,
  promptContent,
  replyError,
  replyText,
} from "../../src/lib/debug";

describe("attachments", () => {
  const file = (size: number) => ({ size });
  test.each([
    ["a fifth one", [file(1), file(1), file(1), file(1)], [file(1)], null],
    ["two that would make five", [file(1), file(1), file(1)], [file(1), file(1)], null],
    ["exactly 4 MB", [], [file(MAX_ATTACHMENT_BYTES)], null],
    ["one of several too large: nothing added", [], [file(1), file(MAX_ATTACHMENT_BYTES + 1)], null],
    ["just under 4 MB", [], [file(MAX_ATTACHMENT_BYTES - 1)], 1],
    ["the fourth one", [file(1), file(1), file(1)], [file(1)], 4],
  ])("%s", (_l, current, files, expected) => {
    const result = addAttachments(current, files);
    expect(result === null ? null : result.length).toBe(expected);
  });
});

describe("debug console settings", () => {
  const targets = ["velmora/work", "velmora/model/m1"];
  test.each([
    [
      "nothing stored",
      null,
      { target: "velmora/work", endpoint: "chat/completions", parameters: [{ key: "temperature", value: "0.2" }] },
    ],
    [
      "a stored target that still exists",
      '{"target":"velmora/model/m1","endpoint":"messages","parameters":[]}',
      { target: "velmora/model/m1", endpoint: "messages", parameters: [] },
    ],
    [
      "a target that is gone falls back to the first",
      '{"target":"velmora/old","endpoint":"responses"}',
      { target: "velmora/work", endpoint: "responses", parameters: [{ key: "temperature", value: "0.2" }] },
    ],
    [
      "an unknown endpoint",
      '{"endpoint":"v1/embeddings"}',
      { target: "velmora/work", endpoint: "chat/completions", parameters: [{ key: "temperature", value: "0.2" }] },
    ],
    [
      "malformed parameters",
      '{"parameters":[{"key":1}]}',
      { target: "velmora/work", endpoint: "chat/completions", parameters: [{ key: "temperature", value: "0.2" }] },
    ],
  ])("%s", (_l, text, expected) => {
    expect(parseDebugPreferences(text, targets)).toEqual(expected);
  });
  test("no targets at all", () => {
    expect(parseDebugPreferences(null, []).target).toBe("");
  });
});

describe("request pieces", () => {
  test("parameter values are JSON when they read as JSON", () => {
    expect(
      parametersObject([
        { key: "temperature", value: "0.2" },
        { key: "stream", value: "true" },
        { key: "stop", value: "END" },
        { key: " ", value: "x" },
      ]),
    ).toEqual({ temperature: 0.2, stream: true, stop: "END" });
  });

  test("header lines", () => {
    expect(parseHeaderLines("x-velmora-agent: codex\n\nbad line\nA: b: c\n")).toEqual({
      "x-velmora-agent": "codex",
      A: "b: c",
    });
  });

  test("prompt content: plain text, or parts in the endpoint's format", () => {
    const img = { name: "a.png", type: "image/png", size: 3, dataUrl: "data:image/png;base64,AAA" };
    expect(promptContent("hi", [], "messages")).toBe("hi");
    expect(promptContent("hi", [img], "chat/completions")).toEqual([
      { type: "text", text: "hi" },
      { type: "image_url", image_url: { url: img.dataUrl } },
    ]);
    expect(promptContent("hi", [img], "responses")).toEqual([
      { type: "input_text", text: "hi" },
      { type: "input_image", image_url: img.dataUrl },
    ]);
    expect(promptContent("", [img], "messages")).toEqual([
      { type: "image", source: { type: "base64", media_type: "image/png", data: "AAA" } },
    ]);
  });

  test("reply text of plain answers", () => {
    expect(replyText("chat/completions", '{"choices":[{"message":{"content":"<b>hi</b>"}}]}')).toBe("<b>hi</b>");
    expect(replyText("responses", '{"output":[{"content":[{"type":"output_text","text":"a"},{"text":"b"}]}]}')).toBe(
      "ab",
    );
    expect(replyText("messages", '{"content":[{"type":"text","text":"x"},{"type":"tool_use"}]}')).toBe("x");
    expect(replyText("messages", "not json")).toBe("not json");
  });
});

describe("error replies", () => {
  test.each([
    [
      "the gateway's own error",
      '{"error":{"code":428,"message":"Mock requires an API key.","type":"velmora_proxy_error"}}',
      "Mock requires an API key.",
    ],
    [
      "the Messages format",
      '{"type":"error","error":{"type":"api_error","message":"Upstream response timed out"}}',
      "Upstream response timed out",
    ],
    ["an error given as text", '{"error":"bad key"}', "bad key"],
    ["a top-level message", '{"message":"quota exceeded"}', "quota exceeded"],
    ["an empty message falls through", '{"error":{"message":" "},"message":"outer"}', "outer"],
    ["no message at all", '{"error":{"code":500}}', null],
    ["not JSON", "Bad Gateway", null],
    ["JSON null", "null", null],
  ])("%s", (_l, body, expected) => {
    expect(replyError(body)).toBe(expected);
  });
});
