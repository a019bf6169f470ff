import { afterEach, describe, expect, test } from "vitest";
import {
  LatestOnly,
  createdAtMs,
  filterLogs,
  mergePolled,
  namingKey,
  pageCount,
  pageOf,
  pollSince,
  sinceFor,
  storedForm,
  totals,
  NO_FILTERS,
} from "../../src/lib/logs";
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
    attempts: [],
    id,
    created_at: "2026-03-30T08:00:00Z",
    agent: "Codex",
    endpoint: "responses",
    requested_model: "velmora/work",
    route_id: "work",
    route_strategy: "round_robin",
    route_preference: "",
    provider_name: "OpenRouter",
    model_name: "GPT-4o mini",
    model_id: "openai/gpt-4o-mini",
    source: "",
    reason: "",
    streaming: true,
    status: "success",
    status_code: 200,
    duration_ms: 1000,
    input_tokens: 100,
    output_tokens: 50,
    cache_read_tokens: 10,
    cache_write_tokens: 0,
    estimated_cost: 0.01,
    error: "",
    ...patch,
  };
}

const fixture: RequestLog[] = [
  log("a1", {}),
  log("b2", {
    agent: "Claude Code",
    endpoint: "messages",
    provider_name: "Ollama",
    model_name: "Qwen",
    model_id: "qwen2.5-coder:7b",
    estimated_cost: null,
    cache_read_tokens: 0,
    cache_write_tokens: 5,
  }),
  log("c3", {
    status: "error",
    status_code: 502,
    error: "Request failed (HTTP 502)",
    input_tokens: null,
    output_tokens: null,
    estimated_cost: null,
    duration_ms: 300,
    cache_read_tokens: 0,
  }),
  log("d4", {
    agent: "Unknown agent",
    route_id: "",
    route_strategy: "",
    route_preference: "quality",
    requested_model: "velmora/auto",
    status: "cancelled",
    output_tokens: null,
    estimated_cost: 0.002,
  }),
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
      requests: 4,
      successes: 2,
      inputTokens: 300,
      outputTokens: 100,
      cacheReadTokens: 20,
      cacheWriteTokens: 5,
      cost: 0.012,
      unpriced: 2,
      missingTokens: 2,
      durationMs: 3300,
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

describe("stored time form", () => {
  test.each([
    ["2026-03-30T08:00:00.000Z", "2026-03-30T08:00:00+00:00"],
    ["2026-03-30T08:00:00.120Z", "2026-03-30T08:00:00.120+00:00"],
    ["2026-03-30T08:00:00.5Z", "2026-03-30T08:00:00.5+00:00"],
  ])("%s is %s", (iso, stored) => {
    expect(storedForm(iso)).toBe(stored);
  });
  test.each([
    ["2026-03-30T08:00:00+00:00", Date.UTC(2026, 2, 30, 8)],
    ["2026-03-30T08:00:00.123456789+00:00", Date.UTC(2026, 2, 30, 8, 0, 0, 123)],
    ["2026-03-30T08:00:00.5Z", Date.UTC(2026, 2, 30, 8, 0, 0, 500)],
    ["2026-03-30T10:00:00.25+02:00", Date.UTC(2026, 2, 30, 8, 0, 0, 250)],
  ])("%s reads as its millisecond", (text, ms) => {
    expect(createdAtMs(text)).toBe(ms);
  });
});

// A stand-in for the request log and the command over it: rows from `since` on (compared in the
// stored form, inclusive), newest first, equal times by id descending.
class FakeLog {
  rows: RequestLog[] = [];
  read(since: string): RequestLog[] {
    const bound = storedForm(since);
    return this.rows
      .filter((r) => r.created_at >= bound)
      .sort((a, b) => (a.created_at === b.created_at ? (a.id < b.id ? 1 : -1) : a.created_at < b.created_at ? 1 : -1))
      .map((r) => ({ ...r }));
  }
}

const at = (ms: number) => storedForm(new Date(ms).toISOString());
const T0 = Date.UTC(2026, 2, 30, 12);

describe("polling", () => {
  test("the poll's since: the range's start, or shortly before the newest row held", () => {
    const range = "2026-03-24T00:00:00.000Z";
    expect(pollSince([], range)).toBe(range);
    const newest = log("n", { created_at: at(T0), duration_ms: 1000 });
    expect(pollSince([newest], range)).toBe(new Date(T0 - 10 * 60_000).toISOString());
    const long = log("l", { created_at: at(T0 - 3_600_000), duration_ms: 30 * 60_000 });
    expect(pollSince([newest, long], range)).toBe(new Date(T0 - 31 * 60_000).toISOString());
    expect(pollSince([newest], new Date(T0 - 60_000).toISOString())).toBe(new Date(T0 - 60_000).toISOString());
  });

  test("held rows merged with each poll are what a full read of the range gives", () => {
    const db = new FakeLog();
    let range = new Date(T0 - 2 * 86_400_000).toISOString();
    const add = (id: string, ms: number, patch: Partial<RequestLog> = {}) =>
      db.rows.push(log(id, { created_at: at(ms), ...patch }));
    add("old", T0 - 2 * 86_400_000 + 1000);
    add("m", T0 - 3_600_000);
    add("k", T0);
    let held = db.read(range);
    type Step = [string, () => void];
    const steps: Step[] = [
      ["nothing new", () => {}],
      ["a newer row", () => add("p", T0 + 5000)],
      ["a row at the newest moment held, with a smaller id", () => add("a", T0 + 5000)],
      ["a row at the newest moment held, with a larger id", () => add("z", T0 + 5000)],
      ["a long request's row, begun before the newest held", () => add("late", T0 + 1000, { duration_ms: 120_000 })],
      [
        "a row replaced whole",
        () => {
          db.rows.find((r) => r.id === "p")!.status = "error";
        },
      ],
      [
        "the range moves on and its oldest row falls out",
        () => {
          range = new Date(T0 - 86_400_000).toISOString();
        },
      ],
      ["a row far older than the range", () => add("ancient", T0 - 5 * 86_400_000)],
    ];
    for (const [label, change] of steps) {
      change();
      const since = pollSince(held, range);
      const merged = mergePolled(held, db.read(since), since, range);
      expect(merged, label).toEqual(db.read(range));
      held = merged;
    }
    expect(held.map((r) => r.id)).toEqual(["z", "p", "a", "late", "k", "m"]);
  });

  test("a poll that finds nothing new keeps the held list itself", () => {
    const db = new FakeLog();
    db.rows.push(log("x", { created_at: at(T0) }), log("y", { created_at: at(T0 - 1000) }));
    const range = new Date(T0 - 86_400_000).toISOString();
    const held = db.read(range);
    const since = pollSince(held, range);
    expect(mergePolled(held, db.read(since), since, range)).toBe(held);
  });

  test("the naming key changes with a model's or provider's name, not with other settings", () => {
    const models = [{ id: "m1", name: "One", model_id: "up-1", provider_id: "p1", enabled: true }];
    const providers = [{ id: "p1", name: "Prov", enabled: true }];
    const key = namingKey(models, providers);
    expect(namingKey([{ ...models[0], enabled: false }], providers)).toBe(key);
    expect(namingKey([{ ...models[0], name: "Uno" }], providers)).not.toBe(key);
    expect(namingKey(models, [{ ...providers[0], name: "Other" }])).not.toBe(key);
  });
});
