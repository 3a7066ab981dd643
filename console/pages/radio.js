// One radio: its record and recent history, followed live, and the "Probe again" action, which
// asks what an application's rediscovery request asks.
"use strict";

const esn = (new URLSearchParams(location.search).get("esn") || "").toLowerCase();

function showRecord(radio) {
    const values = {
        esn: radio.esn,
        suid: radio.suid ? radio.suid.text : "",
        address: radio.address,
        state: radio.state,
        attempts: radio.attempts,
        services: (radio.services || []).join(", ") || "none",
        secondary: radio.secondary === null ? "none" : radio.secondary,
    };
    for (const [id, value] of Object.entries(values))
        document.getElementById(id).textContent = String(value);
    document.getElementById("state").className = "state " + radio.state.toLowerCase();
    Console.timeCell(document.getElementById("lastContact"), radio.lastContact);
}

function showHistory(entries) {
    const body = document.getElementById("history");
    body.replaceChildren();
    if (entries.length === 0) {
        const row = Console.element("tr");
        row.append(Console.element("td", { colspan: "3", class: "empty" },
            "No change of this radio since the service started."));
        body.append(row);
    }
    for (const entry of entries) {
        const row = Console.element("tr");
        const time = Console.element("td");
        Console.timeCell(time, entry.time);
        row.append(time, Console.element("td", {}, entry.kind), Console.element("td", {}, entry.text));
        body.append(row);
    }
}

async function load() {
    try {
        const answer = await Console.get("/api/radio?esn=" + encodeURIComponent(esn));
        showRecord(answer.radio);
        showHistory(answer.history);
    } catch (error) {
        Console.status(`Radio ${esn}: ${error.message}`, true);
    }
}

async function probe() {
    try {
        await Console.post("/api/radio/probe", { esn });
        Console.status("Probe requested: the service marks the radio Unconfirmed and probes it.");
    } catch (error) {
        Console.status("Probe not requested: " + error.message, true);
    }
}

document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("title").textContent = "Radio " + esn;
    document.title = "Tavelle console: radio " + esn;
    document.getElementById("probe").addEventListener("click", probe);
    load();
    Console.live({
        onUpdate: (message) => {
            if ((message.radios || []).some((radio) => radio.esn === esn))
                load();
        },
        onResync: load,
    }).send({ watch: [esn] });
});
