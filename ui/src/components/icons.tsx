import type { JSX } from "preact";

type P = { size?: number };

function Icon({ size = 18, children }: P & { children: JSX.Element | JSX.Element[] }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      stroke-width="1.8"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const icons = {
  overview: (p: P) => (
    <Icon {...p}>
      <rect x="3" y="3" width="7" height="9" rx="1.5" />
      <rect x="14" y="3" width="7" height="5" rx="1.5" />
      <rect x="14" y="12" width="7" height="9" rx="1.5" />
      <rect x="3" y="16" width="7" height="5" rx="1.5" />
    </Icon>
  ),
  providers: (p: P) => (
    <Icon {...p}>
      <path d="M4 7h16M4 12h16M4 17h16" />
      <circle cx="8" cy="7" r="1" />
      <circle cx="8" cy="12" r="1" />
      <circle cx="8" cy="17" r="1" />
    </Icon>
  ),
  models: (p: P) => (
    <Icon {...p}>
      <path d="M12 3l8 4.5v9L12 21l-8-4.5v-9z" />
      <path d="M12 12l8-4.5M12 12v9M12 12L4 7.5" />
    </Icon>
  ),
  routes: (p: P) => (
    <Icon {...p}>
      <circle cx="6" cy="6" r="2.5" />
      <circle cx="18" cy="18" r="2.5" />
      <path d="M8.5 6H15a3 3 0 0 1 0 6H9a3 3 0 0 0 0 6h6.5" />
    </Icon>
  ),
  agents: (p: P) => (
    <Icon {...p}>
      <rect x="4" y="7" width="16" height="12" rx="3" />
      <path d="M12 3v4M9 13h.01M15 13h.01" />
    </Icon>
  ),
  debug: (p: P) => (
    <Icon {...p}>
      <path d="M4 17l6-6-6-6M12 19h8" />
    </Icon>
  ),
  logs: (p: P) => (
    <Icon {...p}>
      <path d="M8 6h12M8 12h12M8 18h12M4 6h.01M4 12h.01M4 18h.01" />
    </Icon>
  ),
  usage: (p: P) => (
    <Icon {...p}>
      <path d="M4 20V10M10 20V4M16 20v-7M22 20H2" />
    </Icon>
  ),
  settings: (p: P) => (
    <Icon {...p}>
      <circle cx="12" cy="12" r="3" />
      <path d="M19.4 15a1.7 1.7 0 0 0 .3 1.8l.1.1a2 2 0 1 1-2.8 2.8l-.1-.1a1.7 1.7 0 0 0-1.8-.3 1.7 1.7 0 0 0-1 1.5V21a2 2 0 1 1-4 0v-.1a1.7 1.7 0 0 0-1.1-1.5 1.7 1.7 0 0 0-1.8.3l-.1.1a2 2 0 1 1-2.8-2.8l.1-.1a1.7 1.7 0 0 0 .3-1.8 1.7 1.7 0 0 0-1.5-1H3a2 2 0 1 1 0-4h.1a1.7 1.7 0 0 0 1.5-1.1 1.7 1.7 0 0 0-.3-1.8l-.1-.1a2 2 0 1 1 2.8-2.8l.1.1a1.7 1.7 0 0 0 1.8.3H9a1.7 1.7 0 0 0 1-1.5V3a2 2 0 1 1 4 0v.1a1.7 1.7 0 0 0 1 1.5 1.7 1.7 0 0 0 1.8-.3l.1-.1a2 2 0 1 1 2.8 2.8l-.1.1a1.7 1.7 0 0 0-.3 1.8V9a1.7 1.7 0 0 0 1.5 1H21a2 2 0 1 1 0 4h-.1a1.7 1.7 0 0 0-1.5 1z" />
    </Icon>
  ),
  play: (p: P) => (
    <Icon {...p}>
      <path d="M7 5l12 7-12 7z" />
    </Icon>
  ),
  pause: (p: P) => (
    <Icon {...p}>
      <path d="M8 5v14M16 5v14" />
    </Icon>
  ),
  stop: (p: P) => (
    <Icon {...p}>
      <rect x="6" y="6" width="12" height="12" rx="1.5" />
    </Icon>
  ),
  plus: (p: P) => (
    <Icon {...p}>
      <path d="M12 5v14M5 12h14" />
    </Icon>
  ),
  edit: (p: P) => (
    <Icon {...p}>
      <path d="M4 20h4L19 9l-4-4L4 16z" />
    </Icon>
  ),
  trash: (p: P) => (
    <Icon {...p}>
      <path d="M4 7h16M10 11v6M14 11v6M6 7l1 13h10l1-13M9 7V4h6v3" />
    </Icon>
  ),
  copy: (p: P) => (
    <Icon {...p}>
      <rect x="9" y="9" width="11" height="11" rx="2" />
      <path d="M5 15V5a1 1 0 0 1 1-1h9" />
    </Icon>
  ),
  close: (p: P) => (
    <Icon {...p}>
      <path d="M6 6l12 12M18 6L6 18" />
    </Icon>
  ),
  minimize: (p: P) => (
    <Icon {...p}>
      <path d="M5 12h14" />
    </Icon>
  ),
  maximize: (p: P) => (
    <Icon {...p}>
      <rect x="5" y="5" width="14" height="14" rx="1.5" />
    </Icon>
  ),
  restore: (p: P) => (
    <Icon {...p}>
      <rect x="5" y="8" width="11" height="11" rx="1.5" />
      <path d="M8 8V5h11v11h-3" />
    </Icon>
  ),
  refresh: (p: P) => (
    <Icon {...p}>
      <path d="M20 11a8 8 0 1 0-2.3 5.7M20 4v7h-7" />
    </Icon>
  ),
  bolt: (p: P) => (
    <Icon {...p}>
      <path d="M13 3L5 14h6l-1 7 8-11h-6z" />
    </Icon>
  ),
  link: (p: P) => (
    <Icon {...p}>
      <path d="M10 14a4 4 0 0 0 5.7 0l3-3a4 4 0 0 0-5.7-5.7l-1 1M14 10a4 4 0 0 0-5.7 0l-3 3a4 4 0 0 0 5.7 5.7l1-1" />
    </Icon>
  ),
  unlink: (p: P) => (
    <Icon {...p}>
      <path d="M15 9l-6 6M9 5V3M15 21v-2M5 9H3M21 15h-2" />
    </Icon>
  ),
  paperclip: (p: P) => (
    <Icon {...p}>
      <path d="M20 11.5l-8 8a5 5 0 0 1-7-7l8.5-8.5a3.5 3.5 0 0 1 5 5L10 17.5a2 2 0 0 1-3-3l7.5-7.5" />
    </Icon>
  ),
  send: (p: P) => (
    <Icon {...p}>
      <path d="M4 12l16-8-6 16-3-7z" />
    </Icon>
  ),
  terminal: (p: P) => (
    <Icon {...p}>
      <rect x="3" y="4" width="18" height="16" rx="2" />
      <path d="M7 9l3 3-3 3M12 15h5" />
    </Icon>
  ),
  file: (p: P) => (
    <Icon {...p}>
      <path d="M14 3H6v18h12V7z" />
      <path d="M14 3v4h4" />
    </Icon>
  ),
  check: (p: P) => (
    <Icon {...p}>
      <path d="M5 12l5 5L20 7" />
    </Icon>
  ),
  download: (p: P) => (
    <Icon {...p}>
      <path d="M12 4v12M6 10l6 6 6-6M4 20h16" />
    </Icon>
  ),
  chevron: (p: P) => (
    <Icon {...p}>
      <path d="M6 9l6 6 6-6" />
    </Icon>
  ),
  logo: (p: P) => (
    <Icon {...p}>
      <path d="M4 5l8 14 8-14" />
      <path d="M9 5h6" />
    </Icon>
  ),
};
