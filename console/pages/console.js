// What every page of the console shares: the navigation, the calls to the service with the
// session's CSRF token, the live WebSocket, and the helpers that put values on the page. Values
// only ever reach the page as text (textContent), never as markup: a radio's identities and the
// log's texts come from the network.
"use strict";

const Console = (() => {
    const pages = [
        { path: "/", title: "Overview" },
        { path: "/radios", title: "Radios", also: "/radio" },
        { path: "/applications", title: "Applications" },
        { path: "/log", title: "Log" },
    ];
    const LoginRequired = "login required";
    let csrf = null;

    // An element with its attributes and, if given, its text.
    function element(tag, attributes = {}, text = null) {
        const node = document.createElement(tag);
        for (const [name, value] of Object.entries(attributes))
            node.setAttribute(name, value);
        if (text !== null)
            node.textContent = String(text);
        return node;
    }

    function loginAgain() {
        const next = location.pathname + location.search;
        location.assign("/login?next=" + encodeURIComponent(next));
    }

    // The answer of a call as JSON. A lost session goes back to the login page; any other
    // refusal is thrown with the service's own words.
    async function call(path, options = {}) {
        const response = await fetch(path, { credentials: "same-origin", ...options });
        if (response.status === 401) {
            loginAgain();
            throw new Error(LoginRequired);
        }
        const body = await response.json().catch(() => ({}));
        if (!response.ok)
            throw new Error(body.error || `${response.status} ${response.statusText}`);
        return body;
    }

    function get(path) {
        return call(path);
    }

    // Every action carries the session's CSRF token, which the service checks before it acts.
    async function post(path, body) {
        if (csrf === null)
            csrf = (await get("/api/session")).csrf;
        return call(path, {
            method: "POST",
            headers: { "Content-Type": "application/json", "X-CSRF-Token": csrf },
            body: JSON.stringify(body),
        });
    }

    function buildNavigation() {
        const nav = document.getElementById("nav");
        if (!nav)
            return;
        const list = element("ul");
        for (const page of pages) {
            const link = element("a", { href: page.path }, page.title);
            if (page.path === location.pathname || page.also === location.pathname)
                link.setAttribute("aria-current", "page");
            const item = element("li");
            item.append(link);
            list.append(item);
        }
        const logout = element("button", { type: "button", id: "logout" }, "Log out");
        logout.addEventListener("click", async () => {
            await post("/api/logout", {}).catch(() => {});
            location.assign("/login");
        });
        const item = element("li");
        item.append(logout);
        list.append(item);
        nav.append(list);
    }

    // The live stream. It reconnects after a loss with a growing pause, and after a reconnect or
    // a "resync" (the service dropped what this page had not yet read) the page reloads what it
    // shows, since updates were missed. The messages the page wants to send (what it watches,
    // whether it follows the log) are kept and sent again on every connection.
    function live({ onUpdate, onResync, onState }) {
        const wanted = new Map();
        let socket = null;
        let pause = 500;
        let connectedBefore = false;

        function send(message) {
            for (const [key, value] of Object.entries(message))
                wanted.set(key, value);
            if (socket && socket.readyState === WebSocket.OPEN)
                socket.send(JSON.stringify(message));
        }

        function connect() {
            const scheme = location.protocol === "https:" ? "wss:" : "ws:";
            socket = new WebSocket(`${scheme}//${location.host}/api/live`);
            socket.addEventListener("open", () => {
                pause = 500;
                for (const [key, value] of wanted)
                    socket.send(JSON.stringify({ [key]: value }));
                if (onState)
                    onState(true);
                if (connectedBefore && onResync)
                    onResync();
                connectedBefore = true;
            });
            socket.addEventListener("message", (event) => {
                let message;
                try {
                    message = JSON.parse(event.data);
                } catch {
                    return;
                }
                if (message.type === "resync" && onResync)
                    onResync();
                else if (message.type === "update" && onUpdate)
                    onUpdate(message);
            });
            socket.addEventListener("close", () => {
                if (onState)
                    onState(false);
                setTimeout(reconnect, pause);
                pause = Math.min(pause * 2, 10000);
            });
        }

        // A lost session cannot come back by reconnecting: the call that finds it lost sends the
        // page to the login. A service that does not answer is tried again, more slowly each time.
        async function reconnect() {
            try {
                await get("/api/session");
            } catch (error) {
                if (error.message === LoginRequired)
                    return;
            }
            connect();
        }

        connect();
        return { send };
    }

    // "12 s ago" for a time in Unix milliseconds, to read at a glance beside the full time.
    function relativeTime(ms, now = Date.now()) {
        if (!ms)
            return "never";
        const seconds = Math.round((now - ms) / 1000);
        if (seconds < 0)
            return "in the future";
        if (seconds < 60)
            return `${seconds} s ago`;
        if (seconds < 3600)
            return `${Math.floor(seconds / 60)} min ago`;
        if (seconds < 86400)
            return `${Math.floor(seconds / 3600)} h ago`;
        return `${Math.floor(seconds / 86400)} d ago`;
    }

    function absoluteTime(ms) {
        return ms ? new Date(ms).toISOString().replace("T", " ").replace(/\.\d+Z$/, " UTC") : "";
    }

    // A time cell: relative text, with the absolute time in a <time> element a reader can hover.
    function timeCell(cell, ms) {
        cell.replaceChildren();
        const time = element("time", {}, relativeTime(ms));
        if (ms) {
            time.setAttribute("datetime", new Date(ms).toISOString());
            time.setAttribute("title", absoluteTime(ms));
        }
        cell.append(time);
        if (ms)
            cell.append(element("span", { class: "absolute" }, absoluteTime(ms)));
    }

    function duration(seconds) {
        const s = Math.max(0, Math.floor(seconds));
        const days = Math.floor(s / 86400);
        const hours = Math.floor((s % 86400) / 3600);
        const minutes = Math.floor((s % 3600) / 60);
        const parts = [];
        if (days)
            parts.push(`${days} d`);
        if (days || hours)
            parts.push(`${hours} h`);
        if (days || hours || minutes)
            parts.push(`${minutes} min`);
        parts.push(`${s % 60} s`);
        return parts.join(" ");
    }

    // Shows a message in the page's status line; errors are announced to screen readers.
    function status(text, isError = false) {
        const line = document.getElementById("status");
        if (!line)
            return;
        line.textContent = text;
        line.classList.toggle("error", isError);
        line.setAttribute("role", isError ? "alert" : "status");
    }

    // The cells of one radio's row, in the radios table's column order.
    function radioCells(radio) {
        return [
            { text: radio.esn, link: "/radio?esn=" + encodeURIComponent(radio.esn) },
            { text: radio.suid ? radio.suid.text : "" },
            { text: radio.address },
            { text: radio.state, state: radio.state },
            { time: radio.lastContact },
            { text: radio.attempts },
            { text: (radio.services || []).join(", ") },
            { text: radio.secondary === null ? "none" : radio.secondary },
        ];
    }

    // Fills a row with a radio's cells, replacing what it held.
    function fillRadioRow(row, radio) {
        row.replaceChildren();
        row.dataset.esn = radio.esn;
        for (const cell of radioCells(radio)) {
            const td = element("td");
            if (cell.link) {
                const link = element("a", { href: cell.link }, cell.text);
                link.setAttribute("aria-label", "Radio " + cell.text);
                td.append(link);
            } else if (cell.time !== undefined) {
                timeCell(td, cell.time);
            } else {
                td.textContent = String(cell.text);
            }
            if (cell.state)
                td.className = "state " + cell.state.toLowerCase();
            row.append(td);
        }
    }

    // Marks a changed row for a moment; the class goes again after a second so that the next
    // change shows too.
    function highlight(row) {
        row.classList.remove("changed");
        void row.offsetWidth;
        row.classList.add("changed");
        clearTimeout(row.highlightTimer);
        row.highlightTimer = setTimeout(() => row.classList.remove("changed"), 1000);
    }

    document.addEventListener("DOMContentLoaded", buildNavigation);

    return {
        element, get, post, live, status, relativeTime, absoluteTime, timeCell, duration,
        fillRadioRow, highlight,
    };
})();
