// The login page. It alone loads without a session, so it shares nothing with the other pages'
// script (which needs one) and keeps to what a login needs.
"use strict";

// Where to go after the login: the page that sent here, if it is a path of this site. Anything
// else ("//host", "https://...") would let a link send the operator elsewhere.
function nextPage() {
    const next = new URLSearchParams(location.search).get("next");
    if (next && next.startsWith("/") && !next.startsWith("//") && !next.startsWith("/\\"))
        return next;
    return "/";
}

function showStatus(text) {
    const line = document.getElementById("status");
    line.textContent = text;
    line.classList.add("error");
    line.setAttribute("role", "alert");
}

async function logIn(event) {
    event.preventDefault();
    const secret = document.getElementById("token").value;
    const button = event.target.querySelector("button");
    button.disabled = true;
    try {
        const response = await fetch("/api/login", {
            method: "POST",
            credentials: "same-origin",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ token: secret, password: secret }),
        });
        if (response.ok) {
            location.assign(nextPage());
            return;
        }
        const body = await response.json().catch(() => ({}));
        if (response.status === 429)
            showStatus("Too many failed logins from this address: wait a minute and try again.");
        else
            showStatus("Login refused: " + (body.error || response.statusText));
    } catch (error) {
        showStatus("The service did not answer: " + error.message);
    } finally {
        button.disabled = false;
    }
}

document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("login").addEventListener("submit", logIn);
});
