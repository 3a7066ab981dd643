// The overview: the counts and the service's health, moved by the live stream, and the last
// hour's charts, read again every few seconds from the service's one-second buckets.
"use strict";

const States = ["Registered", "Unconfirmed", "Lost", "Deregistered"];
const StateColours = {
    Registered: "#1a7f37",
    Unconfirmed: "#b35900",
    Lost: "#c62828",
    Deregistered: "#6b6b6b",
};
const HistoryRefreshMs = 5000;
let charts = null;

function setText(id, value) {
    document.getElementById(id).textContent = String(value);
}

function showPaused(paused) {
    setText("paused", paused ? "Paused" : "Running");
    document.getElementById("paused").className = paused ? "paused" : "";
}

function showOverview(overview) {
    for (const state of States)
        setText("count-" + state, overview.counts[state]);
    setText("secondaries", overview.secondaries);
    setText("radios", overview.radios);
    showPaused(overview.paused);
    setText("probesWaiting", overview.probesWaiting);
    setText("probeAll", Console.duration(overview.probeAllSeconds));
    setText("applications", overview.applications);
    const store = overview.store;
    setText("store", `${store.engine}, ${store.state}: ${store.location}`);
    document.getElementById("store").className = store.state === "ok" ? "" : "failing";
    setText("lastCommit", `${Number(store.lastCommitMs).toFixed(1)} ms`);
    setText("version", overview.version);
    setText("uptime", Console.duration(overview.uptimeSeconds));
    setText("dataDirectory", overview.dataDirectory);
}

// The clock times of the buckets, oldest first, as the charts' labels.
function bucketLabels(history, length) {
    const labels = [];
    for (let i = 0; i < length; ++i) {
        const ms = history.end - (length - 1 - i) * history.bucketSeconds * 1000;
        labels.push(new Date(ms).toISOString().substring(11, 19));
    }
    return labels;
}

function lineChart(id, datasets) {
    return new Chart(document.getElementById(id), {
        type: "line",
        data: { labels: [], datasets },
        options: {
            animation: false,
            responsive: true,
            maintainAspectRatio: false,
            elements: { point: { radius: 0 }, line: { borderWidth: 1.5 } },
            scales: {
                x: { ticks: { maxTicksLimit: 7, maxRotation: 0 } },
                y: { beginAtZero: true },
            },
            plugins: { legend: { display: datasets.length > 1 } },
        },
    });
}

function makeCharts() {
    return {
        acks: lineChart("acks-chart", [
            { label: "Acknowledgements per second", data: [], borderColor: "#1f5fa8" },
        ]),
        states: lineChart("states-chart", States.map((state) => ({
            label: state, data: [], borderColor: StateColours[state],
        }))),
    };
}

async function refreshHistory() {
    try {
        const history = await Console.get("/api/history");
        if (!charts)
            charts = makeCharts();
        charts.acks.data.labels = bucketLabels(history, history.acks.length);
        charts.acks.data.datasets[0].data = history.acks;
        charts.acks.update();
        charts.states.data.labels = bucketLabels(history, history.states.Registered.length);
        States.forEach((state, i) => {
            charts.states.data.datasets[i].data = history.states[state];
        });
        charts.states.update();
    } catch (error) {
        Console.status("The history could not be read: " + error.message, true);
    }
}

async function refreshOverview() {
    try {
        showOverview(await Console.get("/api/overview"));
    } catch (error) {
        Console.status("The overview could not be read: " + error.message, true);
    }
}

async function setProbing(paused) {
    try {
        const answer = await Console.post("/api/probing", { paused });
        showPaused(answer.paused);
        Console.status(answer.paused ? "Probing paused." : "Probing resumed.");
    } catch (error) {
        Console.status("Probing not changed: " + error.message, true);
    }
}

document.addEventListener("DOMContentLoaded", () => {
    document.getElementById("pause").addEventListener("click", () => setProbing(true));
    document.getElementById("resume").addEventListener("click", () => setProbing(false));
    refreshOverview();
    refreshHistory();
    setInterval(refreshHistory, HistoryRefreshMs);
    Console.live({
        onUpdate: (message) => {
            if (message.overview)
                showOverview(message.overview);
        },
        onResync: refreshOverview,
    });
});
