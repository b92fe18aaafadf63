// Client-side routes on the browser's history: the path as state, and a
// way to move to another without reloading the page.
import type { ComponentChildren } from "preact";
import { useEffect, useState } from "preact/hooks";

const listeners = new Set<() => void>();

export function navigate(to: string) {
  history.pushState(null, "", to);
  listeners.forEach((notify) => notify());
}

export function usePath(): string {
  const [path, setPath] = useState(location.pathname);
  useEffect(() => {
    const update = () => setPath(location.pathname);
    listeners.add(update);
    addEventListener("popstate", update);
    return () => {
      listeners.delete(update);
      removeEventListener("popstate", update);
    };
  }, []);
  return path;
}

// Follows same-site links without a page load.
interface LinkProps {
  href: string;
  class?: string;
  role?: "menuitem";
  current?: boolean;
  children: ComponentChildren;
}

export function Link({ href, class: className, role, current, children }: LinkProps) {
  return (
    <a
      href={href}
      class={className}
      role={role}
      aria-current={current ? "page" : undefined}
      onClick={(event) => {
        event.preventDefault();
        navigate(href);
      }}
    >
      {children}
    </a>
  );
}
