import { useEffect, useState } from "preact/hooks";
import { useApp, type SettingsSection } from "../app/context";
import { useChainedPoll } from "../app/hooks";
import { ActionButton } from "../components/action";
import { icons } from "../components/icons";
import { Field, Modal, NumberInput, Select, Tabs, Toggle, radioGroupKeys } from "../components/ui";
import { SHELL } from "../lib/shell";
import { errorText, t, tb, tn } from "../lib/i18n";
import type { Accent, LanguagePref, ThemePref } from "../lib/preferences";
import { keyArg } from "../lib/providers";
import { PREFERENCES } from "../lib/routes";
import { policyForEditing } from "../lib/policy";
import { DEFAULT_GATEWAY, type GatewaySettings, type ModelPerformanceView, type RoutingPolicy } from "../lib/types";
import { preferenceLabel } from "./Routes";

export const SPEED_TEST_INTERVALS = [5, 15, 30, 60, 120];
export const APP_VERSION = __VELMORA_VERSION__;

/** How to stop Velmora, for the host the page runs in: a tray, a window without one, or no window. */
function QuitNote() {
  const { mode, call } = useApp();
  const [tray, setTray] = useState<boolean | null>(null);
  useEffect(() => {
    if (!mode.hasWindow) return;
    // A host that cannot say is taken to have its tray.
    call(SHELL.hasTray)
      .then((present) => setTray(present !== false))
      .catch(() => setTray(true));
  }, []);
  if (mode.hasWindow && tray === null) return null;
  const note =
    mode.desktop && !mode.hasWindow
      ? t(
          "Closing this page keeps the gateway running. To stop Velmora, press Ctrl+C in the terminal where it runs; it restores your agents before it exits.",
        )
      : mode.hasWindow && !tray
        ? t(
            "Closing the window minimizes it and keeps the gateway running. There is no tray icon here: to stop Velmora, press Ctrl+C in the terminal that started it or end its process; it restores your agents before it exits.",
          )
        : t("Closing the window keeps the gateway running. Quit from the tray icon to stop it.");
  return (
    <p class="muted small" data-testid="quit-note">
      {note}
    </p>
  );
}

function General() {
  const { prefs, setPrefs, prefsError } = useApp();
  return (
    <div class="settings-section">
      <Field label={t("Display language")}>
        <Select<LanguagePref>
          value={prefs.language}
          onValue={(language) => setPrefs({ ...prefs, language })}
          aria-label={t("Display language")}
          options={[
            { value: "system", label: t("System") },
            { value: "en", label: "English" },
            { value: "zh-CN", label: "简体中文" },
          ]}
        />
      </Field>
      <Toggle
        checked={prefs.autoCheckUpdates}
        onChange={(autoCheckUpdates) => setPrefs({ ...prefs, autoCheckUpdates })}
        label={t("Check for updates automatically")}
      />
      <QuitNote />
      {prefsError && (
        <div class="notice error" data-testid="prefs-error">
          {t("Preferences could not be saved in this browser.")}
        </div>
      )}
    </div>
  );
}

function Appearance() {
  const { prefs, setPrefs } = useApp();
  const accents: { value: Accent; label: string }[] = [
    { value: "orange", label: t("Orange") },
    { value: "blue", label: t("Blue") },
    { value: "green", label: t("Green") },
    { value: "violet", label: t("Violet") },
  ];
  return (
    <div class="settings-section">
      <Field label={t("Theme")} group>
        <div class="segmented small" role="radiogroup" aria-label={t("Theme")} onKeyDown={radioGroupKeys}>
          {(
            [
              ["light", t("Light")],
              ["dark", t("Dark")],
              ["system", t("System")],
            ] as [ThemePref, string][]
          ).map(([value, label]) => (
            <button
              key={value}
              role="radio"
              aria-checked={prefs.theme === value}
              tabIndex={prefs.theme === value ? 0 : -1}
              class={prefs.theme === value ? "active" : ""}
              data-theme-choice={value}
              onClick={() => setPrefs({ ...prefs, theme: value })}
            >
              {label}
            </button>
          ))}
        </div>
      </Field>
      <Field label={t("Accent colour")} group>
        <div class="swatches" role="radiogroup" aria-label={t("Accent colour")} onKeyDown={radioGroupKeys}>
          {accents.map((a) => (
            <button
              key={a.value}
              role="radio"
              aria-checked={prefs.accent === a.value}
              tabIndex={prefs.accent === a.value ? 0 : -1}
              class={"swatch " + a.value + (prefs.accent === a.value ? " active" : "")}
              title={a.label}
              aria-label={a.label}
              data-accent-choice={a.value}
              onClick={() => setPrefs({ ...prefs, accent: a.value })}
            />
          ))}
        </div>
      </Field>
    </div>
  );
}

function DecisionModel() {
  const { snapshot, run, call } = useApp();
  const [policy, setPolicy] = useState<RoutingPolicy>(() => policyForEditing(snapshot.policy));
  const [key, setKey] = useState("");
  const [result, setResult] = useState<{ ok: boolean; text: string } | null>(null);
  const set = (patch: Partial<RoutingPolicy>) => setPolicy({ ...policy, ...patch });
  const test = async () => {
    setResult(null);
    try {
      setResult({ ok: true, text: tb(await call("test_zun_settings", { policy, apiKey: keyArg(key) })) });
    } catch (error) {
      setResult({ ok: false, text: errorText(error) });
    }
  };
  return (
    <div class="settings-section">
      <div class="form-grid">
        <Field label={t("Routing mode")} wide>
          <Select
            value={policy.mode}
            onValue={(mode) => set({ mode: mode as RoutingPolicy["mode"] })}
            aria-label={t("Routing mode")}
            options={[
              { value: "observe", label: t("Observe: keep the requested model") },
              { value: "assist", label: t("Assist: keep the requested model when it fits") },
              { value: "auto", label: t("Auto: the gateway may choose another model") },
            ]}
          />
        </Field>
        <Field label={t("Decision preference")}>
          <Select
            value={policy.decision_preference || "balanced"}
            onValue={(decision_preference) => set({ decision_preference })}
            aria-label={t("Decision preference")}
            options={PREFERENCES.map((p) => ({ value: p, label: preferenceLabel(p) }))}
          />
        </Field>
        <Field label={t("Decision endpoint")} wide>
          <input class="mono" value={policy.zun_endpoint} readOnly aria-label={t("Decision endpoint")} />
        </Field>
        <Field label={t("Decision model")}>
          <input
            class="mono"
            value={policy.zun_model}
            aria-label={t("Decision model")}
            onInput={(e) => set({ zun_model: (e.target as HTMLInputElement).value })}
          />
        </Field>
        <Field
          label={t("Zun API key")}
          hint={
            snapshot.policy.has_velmora_key
              ? t("A key is stored. Leave empty to keep it.")
              : t("An OpenRouter API key.")
          }
        >
          <input
            type="password"
            autocomplete="off"
            value={key}
            aria-label={t("Zun API key")}
            onInput={(e) => setKey((e.target as HTMLInputElement).value)}
          />
        </Field>
        <Field label={t("Savings baseline")}>
          <Select
            value={policy.savings_baseline_model_id ?? ""}
            onValue={(v) => set({ savings_baseline_model_id: v || null })}
            aria-label={t("Savings baseline")}
            options={[{ value: "", label: t("None") }, ...snapshot.models.map((m) => ({ value: m.id, label: m.name }))]}
          />
        </Field>
      </div>
      <Toggle
        checked={policy.prefer_local}
        onChange={(prefer_local) => set({ prefer_local })}
        label={t("Prefer local models")}
      />
      <Toggle
        checked={policy.use_zun_when_ambiguous}
        onChange={(use_zun_when_ambiguous) => set({ use_zun_when_ambiguous })}
        label={t("Ask Zun when the local choice is ambiguous")}
      />
      {result && (
        <div class={"notice " + (result.ok ? "ok" : "error")} data-testid="zun-result">
          {result.text}
        </div>
      )}
      <div class="actions end">
        <ActionButton onClick={test} busyText={t("Testing…")} data-testid="test-zun">
          <icons.bolt size={15} /> {t("Test")}
        </ActionButton>
        <ActionButton
          class="primary"
          onClick={() => run("save_policy", { policy, velmoraKey: keyArg(key) }, t("Routing policy saved"))}
        >
          {t("Save")}
        </ActionButton>
      </div>
    </div>
  );
}

function GatewayForm() {
  const { snapshot, run } = useApp();
  const [g, setG] = useState<GatewaySettings>(() => ({ ...DEFAULT_GATEWAY, ...snapshot.gateway }));
  const num = (key: keyof GatewaySettings, label: string, min: number, max: number) => (
    <Field label={label} hint={t("{min} to {max}", { min, max })}>
      <NumberInput
        value={g[key] as number}
        min={min}
        max={max}
        aria-label={label}
        onValue={(v) => setG({ ...g, [key]: v })}
      />
    </Field>
  );
  return (
    <div class="settings-section">
      <div class="form-grid">
        {num("connect_timeout_seconds", t("Connect timeout (seconds)"), 1, 120)}
        {num("response_timeout_seconds", t("Response timeout (seconds)"), 1, 600)}
        {num("stream_idle_seconds", t("Stream idle timeout (seconds)"), 1, 1800)}
        {num("max_attempts", t("Maximum attempts per request"), 1, 16)}
        {num("failure_threshold", t("Failures before cooldown"), 1, 20)}
        {num("cooldown_seconds", t("Cooldown (seconds)"), 1, 3600)}
        <Field label={t("Outbound proxy")}>
          <Select
            value={g.proxy_mode}
            onValue={(proxy_mode) => setG({ ...g, proxy_mode })}
            aria-label={t("Outbound proxy")}
            options={[
              { value: "system", label: t("System settings") },
              { value: "direct", label: t("No proxy") },
              { value: "custom", label: t("Custom proxy") },
            ]}
          />
        </Field>
        {g.proxy_mode === "custom" && (
          <Field label={t("Proxy URL")}>
            <input
              class="mono"
              value={g.proxy_url}
              aria-label={t("Proxy URL")}
              placeholder="http://127.0.0.1:8080"
              onInput={(e) => setG({ ...g, proxy_url: (e.target as HTMLInputElement).value })}
            />
          </Field>
        )}
      </div>
      <p class="muted small">
        {t("The outbound proxy and the connect timeout can only change while the gateway is stopped.")}
      </p>
      <div class="actions end">
        <button onClick={() => setG({ ...DEFAULT_GATEWAY })}>{t("Restore defaults")}</button>
        <ActionButton
          class="primary"
          onClick={() => run("save_gateway_settings", { gateway: g }, t("Gateway settings saved"))}
        >
          {t("Save")}
        </ActionButton>
      </div>
    </div>
  );
}

function SpeedTests() {
  const { call, notify } = useApp();
  const [view, setView] = useState<ModelPerformanceView | null>(null);
  const [draft, setDraft] = useState<{ enabled: boolean; interval: number } | null>(null);
  useChainedPoll(
    () =>
      call("get_model_performance").then((v) => {
        setView(v);
        setDraft(
          (d) =>
            d ?? {
              enabled: v.settings.enabled,
              interval: SPEED_TEST_INTERVALS.includes(v.settings.interval_minutes) ? v.settings.interval_minutes : 30,
            },
        );
      }),
    2000,
  );
  if (!view || !draft) return <p class="muted">{t("Loading…")}</p>;
  const save = () =>
    call("save_performance_settings", {
      settings: { version: 1, enabled: draft.enabled, interval_minutes: draft.interval },
    })
      .then(() => notify(t("Speed test settings saved")))
      .catch((e) => notify(errorText(e), "error"));
  return (
    <div class="settings-section">
      <Toggle
        checked={draft.enabled}
        onChange={(enabled) => setDraft({ ...draft, enabled })}
        label={t("Run speed tests automatically")}
      />
      <Field label={t("Interval")}>
        <Select
          value={String(draft.interval)}
          onValue={(v) => setDraft({ ...draft, interval: Number(v) })}
          aria-label={t("Interval")}
          options={SPEED_TEST_INTERVALS.map((m) => ({ value: String(m), label: t("Every {n} minutes", { n: m }) }))}
        />
      </Field>
      {view.job.running && (
        <p class="muted">
          {tn(
            "Speed test running: {done} of {total} model",
            "Speed test running: {done} of {total} models",
            view.job.total_models,
            { done: view.job.completed_models, total: view.job.total_models },
          )}
        </p>
      )}
      <div class="actions end">
        <ActionButton class="primary" onClick={save} data-testid="save-speed">
          {t("Save")}
        </ActionButton>
      </div>
    </div>
  );
}

function GatewayAndRouting() {
  const [tab, setTab] = useState<"decision" | "gateway" | "speed">("decision");
  return (
    <div>
      <Tabs
        value={tab}
        onValue={setTab}
        tabs={[
          { value: "decision", label: t("Decision model") },
          { value: "gateway", label: t("Gateway settings") },
          { value: "speed", label: t("Model speed tests") },
        ]}
      />
      {tab === "decision" ? <DecisionModel /> : tab === "gateway" ? <GatewayForm /> : <SpeedTests />}
    </div>
  );
}

function UpdateCard() {
  const { updates, prefs } = useApp();
  if (!updates.supported) return <p class="muted small">{t("Updates are available in the desktop app.")}</p>;
  const { status, update, progress, message } = updates;
  const pct = progress?.total ? Math.round((progress.downloaded / progress.total) * 100) : null;
  return (
    <div class="card update-card" data-testid="update-card">
      <div class="row-title">
        <icons.download size={16} />
        <strong>{t("Software update")}</strong>
      </div>
      {status === "idle" && (
        <p class="muted">
          {prefs.autoCheckUpdates
            ? t("Velmora checks for updates shortly after it starts.")
            : t("Automatic checks are off.")}
        </p>
      )}
      {status === "checking" && <p>{t("Checking for updates…")}</p>}
      {status === "none" && <p>{t("Velmora is up to date.")}</p>}
      {(status === "available" || status === "downloading") && update && (
        <p>{t("Version {version} is available.", { version: update.version })}</p>
      )}
      {update?.notes && (status === "available" || status === "downloading") && (
        <pre class="output small">{update.notes}</pre>
      )}
      {status === "downloading" && (
        <div>
          <progress max={100} value={pct ?? undefined} data-testid="update-progress" />
          <span class="muted small">{pct !== null ? `${pct}%` : t("Downloading…")}</span>
        </div>
      )}
      {status === "installed" && <p>{t("The update is installed. Restart Velmora to finish.")}</p>}
      {status === "restarting" && <p>{t("Restarting…")}</p>}
      {message && (
        <div class="notice error" data-testid="update-message">
          {tb(message)}
        </div>
      )}
      <div class="actions">
        {(status === "idle" || status === "none" || status === "error") && (
          <button onClick={updates.check} data-testid="check-updates">
            {t("Check for updates")}
          </button>
        )}
        {status === "available" && (
          <button class="primary" onClick={updates.install} data-testid="install-update">
            {t("Download and install")}
          </button>
        )}
        {status === "installed" && (
          <button class="primary" onClick={updates.restart} data-testid="restart-app">
            {t("Restart now")}
          </button>
        )}
      </div>
    </div>
  );
}

function About() {
  const { mode, call, snapshot } = useApp();
  const [version, setVersion] = useState(APP_VERSION);
  useEffect(() => {
    if (mode.desktop)
      call(SHELL.appVersion)
        .then((v) => typeof v === "string" && setVersion(v))
        .catch(() => undefined);
  }, []);
  return (
    <div class="settings-section">
      <div class="about">
        <span class="brand-mark big">
          <icons.logo size={28} />
        </span>
        <div>
          <strong>{t("Velmora")}</strong>
          <div class="muted">{t("Version {version}", { version })}</div>
          <div class="muted small mono">{t("Install ID: {id}", { id: snapshot.install_id })}</div>
        </div>
      </div>
      <UpdateCard />
    </div>
  );
}

export function SettingsDialog(props: {
  section: SettingsSection;
  onSection: (s: SettingsSection) => void;
  onClose: () => void;
}) {
  const { updates } = useApp();
  const sections: { value: SettingsSection; label: string }[] = [
    { value: "general", label: t("General") },
    { value: "appearance", label: t("Appearance") },
    { value: "gateway", label: t("Gateway and routing") },
    { value: "about", label: t("About") },
  ];
  return (
    <Modal title={t("Settings")} onClose={props.onClose} wide testId="settings-dialog">
      <div class="settings">
        <nav class="settings-nav">
          {sections.map((s) => (
            <button
              key={s.value}
              class={props.section === s.value ? "active" : ""}
              data-section={s.value}
              onClick={() => props.onSection(s.value)}
            >
              {s.label}
              {s.value === "about" && updates.status === "available" && <span class="update-mark" />}
            </button>
          ))}
        </nav>
        <div class="settings-body">
          {props.section === "general" && <General />}
          {props.section === "appearance" && <Appearance />}
          {props.section === "gateway" && <GatewayAndRouting />}
          {props.section === "about" && <About />}
        </div>
      </div>
    </Modal>
  );
}
