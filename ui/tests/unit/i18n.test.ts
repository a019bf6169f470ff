import { describe, expect, test } from "vitest";
import { join } from "node:path";
import { fill, lookup, translate } from "../../src/lib/i18n";
import { zhCN } from "../../src/lib/dict.zh-CN";
import { BACKEND_MESSAGES } from "../../src/lib/backendMessages";
import { PREVIEW_MESSAGES } from "../../src/lib/preview";
import * as updates from "../../src/lib/updates";
import { MSG_BRIDGE_REFUSED, MSG_BRIDGE_UNREACHABLE } from "../../src/lib/bridge";
import { tLiterals } from "./literals";

describe("t()", () => {
  const dict = {
    "Hello {name}": "你好 {name}",
    "Route is unavailable: {}": "路由不可用：{}",
    "Agent test failed ({}): {}": "失败（{}）：{}",
  };

  test("fills named placeholders and keeps unknown ones", () => {
    expect(fill("{count} of {total}", { count: 3 })).toBe("3 of {total}");
    expect(fill("{a}{a}", { a: "x" })).toBe("xx");
    expect(fill("{n} items", { n: 0 })).toBe("0 items");
  });

  test("looks up in Chinese, fills after the lookup, and leaves texts without entries in English", () => {
    expect(translate("Hello {name}", "zh-CN", { name: "Ada" }, dict)).toBe("你好 Ada");
    expect(translate("Hello {name}", "en", { name: "Ada" }, dict)).toBe("Hello Ada");
    expect(translate("No such text {x}", "zh-CN", { x: 1 }, dict)).toBe("No such text 1");
  });

  test("backend templates match filled messages as patterns", () => {
    expect(lookup("Route is unavailable: main", dict)).toBe("路由不可用：main");
    expect(lookup("Agent test failed (exit status: 2): boom\nline two", dict)).toBe(
      "失败（exit status: 2）：boom\nline two",
    );
    expect(lookup("Route is unavailable", dict)).toBeNull();
    expect(lookup("Prefix Route is unavailable: x", dict)).toBeNull();
  });

  test("regular-expression characters in a template are literal", () => {
    const d = { "Unknown model: {}. Use <provider>/<model> (x).": "未知：{}" };
    expect(lookup("Unknown model: a.b. Use <provider>/<model> (x).", d)).toBe("未知：a.b");
    expect(lookup("Unknown model: a.b! Use <provider>/<model> (x)X", d)).toBeNull();
  });

  test("reasons built from other backend texts translate all through; names in them stay as sent", () => {
    const cases: [string, string][] = [
      [
        "Zun unavailable or returned an invalid candidate; used local selection. Selected the strong eligible model based on tool use, long context.",
        "Zun 不可用或返回了无效的候选模型；已改用本地选择。已选择强档的可用模型，依据：工具调用、长上下文。",
      ],
      [
        "Zun confidence 0.40 is below 0.60; fell back to equal load balancing among eligible candidates.",
        "Zun 置信度 0.40 低于 0.60；已改为在可用候选模型之间平均分配负载。",
      ],
      [
        "Zun selected a candidate using the cost preference. Confidence not supplied by the decision service.",
        "Zun 按成本偏好选择了候选模型。决策服务未提供置信度。",
      ],
      [
        "Routine request; selected the lowest-cost fast eligible model.",
        "常规请求；已选择成本最低的快速档的可用模型。",
      ],
      ["YAML document expands to too much text at line 3 column 14", "YAML 文档展开后的文本过多（第 3 行第 14 列）"],
      // "Models" has an entry as a page text, not as a backend message: a name stays.
      ["Could not reach Models: connection refused", "无法连接 Models：connection refused"],
      // A list is translated only when every item is a backend text.
      [
        "Selected the strong eligible model based on tool use, Models.",
        "已选择强档的可用模型，依据：tool use, Models。",
      ],
    ];
    for (const [en, zh] of cases) expect(translate(en, "zh-CN")).toBe(zh);
  });

  test("real backend messages translate once filled in", () => {
    expect(translate("Unsupported header: Host", "zh-CN")).toBe("不支持的请求头：Host");
    expect(translate("Could not store credentials. 2 providers imported before this error.", "zh-CN")).toBe(
      "无法保存凭据。出错前已导入 2 个提供商。",
    );
  });
});

describe("Chinese dictionary", () => {
  const literals = tLiterals(join(__dirname, "../../src"));
  const extra = [
    ...Object.values(PREVIEW_MESSAGES),
    updates.MSG_NO_PLATFORM,
    updates.MSG_CHECK_FAILED,
    updates.MSG_INSTALL_FAILED,
    updates.MSG_RESTART_FAILED,
    MSG_BRIDGE_REFUSED,
    MSG_BRIDGE_UNREACHABLE,
  ];

  test("the scan finds the page's texts", () => {
    expect(literals.size).toBeGreaterThan(300);
    expect(literals.has("Starting local router…")).toBe(true);
  });

  test("every t() literal in src has an entry", () => {
    const missing = [...literals].filter(([text]) => !(text in zhCN)).map(([text, file]) => `${text}  (${file})`);
    expect(missing).toEqual([]);
  });

  test("every listed backend message and preview refusal has an entry", () => {
    expect([...BACKEND_MESSAGES, ...extra].filter((m) => !(m in zhCN))).toEqual([]);
  });

  test("entries keep their placeholders", () => {
    const names = (s: string) => (s.match(/\{[A-Za-z_]*\}/g) ?? []).sort().join();
    const broken = Object.entries(zhCN)
      .filter(([en, zh]) => names(en) !== names(zh))
      .map(([en]) => en);
    expect(broken).toEqual([]);
  });
});
