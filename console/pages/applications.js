// The application connections. Their counters move with every message, which the live stream
// does not carry, so the page reads them again every two seconds.
"use strict";

const RefreshMs = 2000;

function showConnections(applications) {
    const body = document.getElementById("connections");
    body.replaceChildren();
    document.getElementById("summary").textContent =
        `Application connections: ${applications.length}`;
    if (applications.length === 0) {
        const row = Console.element("tr");
        row.append(Console.element("td", { colspan: "5", class: "empty" },
            "No application is connected."));
        body.append(row);
    }
    const now = Date.now();
    for (const application of applications) {
        const row = Console.element("tr");
        const since = Console.element("td");
        Console.timeCell(since, application.connectedSince);
        row.append(
            Console.element("td", {}, application.address),
            since,
            Console.element("td", {}, Console.duration((now - application.connectedSince) / 1000)),
            Console.element("td", { class: "number" }, application.messagesSent),
            Console.element("td", { class: "number" }, application.bytesQueued));
        body.append(row);
    }
}

async function refresh() {
    try {
        showConnections((await Console.get("/api/applications")).applications);
        Console.status("");
    } catch (error) {
        Console.status("The applications could not be read: " + error.message, true);
    }
}

document.addEventListener("DOMContentLoaded", () => {
    refresh();
    setInterval(refresh, RefreshMs);
});
