import { afterEach, describe, expect, test } from "vitest";
import { LatestOnly, filterLogs, pageCount, pageOf, sinceFor, totals, NO_FILTERS } from "../../src/lib/logs";
import type { RequestLog } from "../../src/lib/types";

const originalTz = process.env.TZ;
afterEach(() => {
  process.env.TZ = originalTz;
});

describe("since", () => {
  test.each([
    // Berlin moved to summer time on 2026-03-29 and back on 2026-10-25.
    ["Europe/Berlin", "2026-03-30T08:00:00Z", 1, "2026-03-29T22:00:00.000Z"],
    ["Europe/Berlin", "2026-03-30T08:00:00Z", 7, "2026-03-23T23:00:00.000Z"],
    ["Europe/Berlin", "2026-03-29T10:00:00Z", 1, "2026-03-28T23:00:00.000Z"],
    ["Europe/Berlin", "2026-11-10T12:00:00Z", 30, "2026-10-11T22:00:00.000Z"],
    ["Europe/Berlin", "2026-10-25T22:30:00Z", 1, "2026-10-24T22:00:00.000Z"],
    ["Europe/Berlin", "2026-10-25T23:30:00Z", 1, "2026-10-25T23:00:00.000Z"],
    ["UTC", "2026-03-30T08:00:00Z", 7, "2026-03-24T00:00:00.000Z"],
    ["UTC", "2026-03-01T00:00:00Z", 90, "2025-12-02T00:00:00.000Z"],
    ["UTC", "2026-03-30T23:59:59Z", 1, "2026-03-30T00:00:00.000Z"],
  ])("%s at %s, %i days: %s", (tz, now, days, expected) => {
    process.env.TZ = tz;
    expect(sinceFor(days, new Date(now))).toBe(expected);
  });
});

function log(id: string, patch: Partial<RequestLog>): RequestLog {
  return {
    attempts: [], id, created_at: "2026-03-30T08:00:00Z", agent: "Codex", endpoint: "responses", requested_model: "velmora/work",
    route_id: "work", route_strategy: "round_robin", route_preference: "", provider_name: "OpenRouter", model_name: "GPT-4o mini",
    model_id: "openai/gpt-4o-mini", source: "", reason: "", streaming: true, status: "success", status_code: 200, duration_ms: 1000,
    input_tokens: 100, output_tokens: 50, cache_read_tokens: 10, cache_write_tokens: 0, estimated_cost: 0.01, error: "", ...patch,
  };
}

const fixture: RequestLog[] = [
  log("a1", {}),
  log("b2", { agent: "Claude Code", endpoint: "messages", provider_name: "Ollama", model_name: "Qwen", model_id: "qwen2.5-coder:7b", estimated_cost: null, cache_read_tokens: 0, cache_write_tokens: 5 }),
  log("c3", { status: "error", status_code: 502, error: "Request failed (HTTP 502)", input_tokens: null, output_tokens: null, estimated_cost: null, duration_ms: 300, cache_read_tokens: 0 }),
  log("d4", { agent: "Unknown agent", route_id: "", route_strategy: "", route_preference: "quality", requested_model: "velmora/auto", status: "cancelled", output_tokens: null, estimated_cost: 0.002 }),
];

describe("filters", () => {
  test.each([
    ["no filter", {}, ["a1", "b2", "c3", "d4"]],
    ["agent", { agent: "Claude Code" }, ["b2"]],
    ["provider", { provider: "Ollama" }, ["b2"]],
    ["status", { status: "error" }, ["c3"]],
    ["text over the error, without case", { text: "http 502" }, ["c3"]],
    ["text over the upstream model id", { text: "QWEN2.5" }, ["b2"]],
    ["text over the id", { text: "d4" }, ["d4"]],
    ["text over the route preference", { text: "quality" }, ["d4"]],
    ["text over the endpoint", { text: "messages" }, ["b2"]],
    ["text is trimmed", { text: "  auto " }, ["d4"]],
    ["text does not span two fields", { text: "codex responses" }, []],
    ["text and agent together", { agent: "Codex", text: "502" }, ["c3"]],
  ])("%s", (_l, patch, ids) => {
    expect(filterLogs(fixture, { ...NO_FILTERS, ...patch }).map((l) => l.id)).toEqual(ids);
  });
});

describe("totals", () => {
  test("over the fixture", () => {
    const sum = totals(fixture);
    expect(sum).toEqual({
      requests: 4, successes: 2, inputTokens: 300, outputTokens: 100, cacheReadTokens: 20, cacheWriteTokens: 5,
      cost: 0.012, unpriced: 2, missingTokens: 2, durationMs: 3300,
    });
  });
  test("of nothing", () => {
    expect(totals([]).requests).toBe(0);
  });
});

describe("paging", () => {
  const items = Array.from({ length: 51 }, (_, i) => i);
  test("25 a page", () => {
    expect(pageCount(51)).toBe(3);
    expect(pageCount(0)).toBe(1);
    expect(pageOf(items, 0)).toHaveLength(25);
    expect(pageOf(items, 2)).toEqual([50]);
  });
});

test("an answer overtaken by a newer call is dropped", () => {
  const latest = new LatestOnly();
  const first = latest.next();
  const second = latest.next();
  expect(first()).toBe(false);
  expect(second()).toBe(true);
});
