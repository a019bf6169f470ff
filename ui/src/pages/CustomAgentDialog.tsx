// The dialog that adds or edits a custom agent: its command, launch arguments and the configuration it gets.
import { useState } from "preact/hooks";
import { useApp } from "../app/context";
import { ActionButton } from "../components/action";
import { icons } from "../components/icons";
import { Field, Modal, Select, TextInput } from "../components/ui";
import { errorText, t } from "../lib/i18n";
import type { AgentStatus, CustomAgent } from "../lib/types";

const TEMPLATES = ["kimi", "grok", "hermes", "openclaw", "opencode", "kilo"] as const;

export function CustomAgentDialog(props: { agent: AgentStatus | null; onClose: () => void }) {
  const { run, call } = useApp();
  const a = props.agent;
  const [name, setName] = useState(a?.name ?? "");
  const [id, setId] = useState(a?.id ?? "");
  const [command, setCommand] = useState(a?.command ?? "");
  const [args, setArgs] = useState((a?.args ?? []).join("\n"));
  const [template, setTemplate] = useState<string>(a?.injection?.template ?? "");
  const [path, setPath] = useState(a?.injection?.path ?? a?.config_path ?? "");
  const [api, setApi] = useState(a?.injection?.api ?? "chat_completions");
  const [output, setOutput] = useState<{ ok: boolean; text: string } | null>(null);
  const record = (): CustomAgent => ({
    id: id.trim(),
    name,
    command,
    args: args
      .split("\n")
      .map((s) => s.trim())
      .filter(Boolean),
    icon: a?.icon ?? null,
    config_path: path.trim() || null,
    injection: template && path.trim() ? { template, path: path.trim(), api } : null,
  });
  const test = async () => {
    setOutput(null);
    try {
      setOutput({ ok: true, text: await call("test_custom_agent", { agent: record() }) });
    } catch (error) {
      setOutput({ ok: false, text: errorText(error) });
    }
  };
  const save = async () => {
    const result = await run("save_custom_agent", { agent: record() }, t("Agent saved"));
    if (result !== undefined) props.onClose();
  };
  return (
    <Modal
      title={a ? t("Edit custom agent") : t("Add custom agent")}
      onClose={props.onClose}
      wide
      testId="custom-agent-dialog"
      footer={
        <>
          <ActionButton onClick={test} busyText={t("Testing…")}>
            <icons.terminal size={15} /> {t("Test")}
          </ActionButton>
          <span class="spacer" />
          <button onClick={props.onClose}>{t("Cancel")}</button>
          <ActionButton class="primary" onClick={save}>
            {t("Save")}
          </ActionButton>
        </>
      }
    >
      <div class="form-grid">
        <Field label={t("Name")}>
          <TextInput value={name} onValue={setName} aria-label={t("Name")} />
        </Field>
        <Field label={t("Agent ID")} hint={a ? undefined : t("Starts with “custom-”, for example custom-my-agent")}>
          <TextInput
            value={id}
            onValue={setId}
            disabled={!!a}
            class="mono"
            aria-label={t("Agent ID")}
            placeholder="custom-"
          />
        </Field>
        <Field label={t("Command")}>
          <TextInput value={command} onValue={setCommand} class="mono" aria-label={t("Command")} />
        </Field>
        <Field label={t("Template")}>
          <Select
            value={template}
            onValue={setTemplate}
            aria-label={t("Template")}
            options={[{ value: "", label: t("None (launch only)") }, ...TEMPLATES.map((v) => ({ value: v, label: v }))]}
          />
        </Field>
        <Field label={t("Configuration file")} wide hint={t("An absolute path or one starting with ~/")}>
          <TextInput value={path} onValue={setPath} class="mono" aria-label={t("Configuration file")} />
        </Field>
        <Field label={t("API format")}>
          <Select
            value={api}
            onValue={setApi}
            aria-label={t("API format")}
            options={[
              { value: "chat_completions", label: t("Chat Completions") },
              { value: "messages", label: t("Messages") },
            ]}
          />
        </Field>
        <Field label={t("Launch arguments")} hint={t("One per line; {prompt} stands for the test prompt")}>
          <textarea
            rows={3}
            class="mono"
            value={args}
            aria-label={t("Launch arguments")}
            onInput={(e) => setArgs((e.target as HTMLTextAreaElement).value)}
          />
        </Field>
      </div>
      {output && (
        <pre class={"output " + (output.ok ? "" : "error")} data-testid="agent-test-output">
          {output.text}
        </pre>
      )}
    </Modal>
  );
}
