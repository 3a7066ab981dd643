// The radios table. The service pages, sorts and filters; the page holds the query in its URL
// (so a link shows the same radios), tells the service which radios are on screen, changes those
// rows in place when they change, and asks again when the counts move, since a new radio or a
// state change can bring a radio into the query or take one out.
"use strict";

const Filters = ["esn", "wacn", "system", "unit", "address", "state"];
const Defaults = { sort: "esn", order: "asc", offset: 0, limit: 50 };
const PageSizes = [25, 50, 100, 500];
// A query is asked again at most this often while the counts keep moving, and never more often
// than a multiple of what the last answer took, so that an open page costs a busy service little.
const RequeryMs = 1000;
const RequeryCostFactor = 20;

let query = { ...Defaults };
let shown = new Map();
let stream = null;
let lastCounts = null;
let requeryTimer = null;
let lastQueryStart = 0;
let lastQueryCost = 0;
// Answers are shown only for the latest query: an earlier one may answer after it.
let querySequence = 0;

function queryFromLocation() {
    const parameters = new URLSearchParams(location.search);
    const read = { ...Defaults };
    for (const name of Filters)
        read[name] = parameters.get(name) || "";
    read.sort = parameters.get("sort") || Defaults.sort;
    read.order = parameters.get("order") === "desc" ? "desc" : "asc";
    read.offset = Math.max(0, parseInt(parameters.get("offset"), 10) || 0);
    const limit = parseInt(parameters.get("limit"), 10);
    read.limit = PageSizes.includes(limit) ? limit : Defaults.limit;
    return read;
}

// The query's parameters, defaults left out, for both the API call and the page's own URL.
function queryString(q) {
    const parameters = new URLSearchParams();
    for (const name of Filters)
        if (q[name])
            parameters.set(name, q[name]);
    for (const name of ["sort", "order", "offset", "limit"])
        if (q[name] !== Defaults[name])
            parameters.set(name, q[name]);
    return parameters.toString();
}

function fillForm(q) {
    for (const name of Filters)
        document.getElementById(name).value = q[name];
    document.getElementById("limit").value = String(q.limit);
}

function readForm() {
    const q = { ...query, offset: 0 };
    for (const name of Filters)
        q[name] = document.getElementById(name).value.trim();
    q.limit = parseInt(document.getElementById("limit").value, 10);
    return q;
}

function showSortOrder() {
    for (const header of document.querySelectorAll("th[data-sort]")) {
        const active = header.dataset.sort === query.sort;
        header.setAttribute("aria-sort",
            active ? (query.order === "asc" ? "ascending" : "descending") : "none");
        header.querySelector("button").classList.toggle("sorted", active);
    }
}

// Puts the answer's rows on the table. A row that is there already stays the same element, and
// is refilled only when its radio changed, so that asking again neither flickers nor takes the
// keyboard's focus away from a row that did not change.
function showRows(answer, highlightChanges) {
    const body = document.getElementById("rows");
    const rows = new Map([...body.querySelectorAll("tr[data-esn]")].map((row) => [row.dataset.esn, row]));
    const before = shown;
    shown = new Map();
    let position = 0;
    const place = (row) => {
        if (body.children[position] !== row)
            body.insertBefore(row, body.children[position] || null);
        ++position;
    };
    for (const radio of answer.rows) {
        const text = JSON.stringify(radio);
        let row = rows.get(radio.esn);
        if (!row)
            row = Console.element("tr");
        if (before.get(radio.esn) !== text || !row.dataset.esn) {
            Console.fillRadioRow(row, radio);
            if (highlightChanges)
                Console.highlight(row);
        }
        place(row);
        shown.set(radio.esn, text);
    }
    if (answer.rows.length === 0) {
        const row = Console.element("tr");
        row.append(Console.element("td", { colspan: "8", class: "empty" }, "No radio matches."));
        place(row);
    }
    while (body.children.length > position)
        body.lastElementChild.remove();
    const first = answer.rows.length ? answer.offset + 1 : 0;
    const last = answer.offset + answer.rows.length;
    document.getElementById("summary").textContent =
        `Radios ${first} to ${last} of ${answer.total}`;
    document.getElementById("page").textContent =
        `Page ${Math.floor(answer.offset / query.limit) + 1} of ${Math.max(1, Math.ceil(answer.total / query.limit))}`;
    document.getElementById("previous").disabled = answer.offset === 0;
    document.getElementById("next").disabled = last >= answer.total;
    if (stream)
        stream.send({ watch: [...shown.keys()] });
}

async function load(highlightChanges = false) {
    clearTimeout(requeryTimer);
    requeryTimer = null;
    const parameters = queryString(query);
    history.replaceState(null, "", location.pathname + (parameters ? "?" + parameters : ""));
    showSortOrder();
    lastQueryStart = performance.now();
    const sequence = ++querySequence;
    try {
        const answer = await Console.get("/api/radios?" + parameters);
        if (sequence !== querySequence)
            return;
        lastQueryCost = performance.now() - lastQueryStart;
        showRows(answer, highlightChanges);
        Console.status("");
    } catch (error) {
        Console.status("The radios could not be read: " + error.message, true);
    }
}

function requeryLater() {
    if (requeryTimer !== null)
        return;
    const interval = Math.max(RequeryMs, RequeryCostFactor * lastQueryCost);
    const wait = Math.max(0, lastQueryStart + interval - performance.now());
    requeryTimer = setTimeout(() => load(true), wait);
}

function onUpdate(message) {
    const body = document.getElementById("rows");
    for (const radio of message.radios || []) {
        const row = body.querySelector(`tr[data-esn="${CSS.escape(radio.esn)}"]`);
        if (!row)
            continue;
        Console.fillRadioRow(row, radio);
        Console.highlight(row);
        shown.set(radio.esn, JSON.stringify(radio));
    }
    if (message.overview) {
        // The first counts of a stream say nothing of what changed between the page's query and
        // the stream's start, so they ask again too.
        const counts = JSON.stringify([message.overview.counts, message.overview.radios]);
        if (counts !== lastCounts)
            requeryLater();
        lastCounts = counts;
    }
}

function addSortButtons() {
    for (const header of document.querySelectorAll("th[data-sort]")) {
        const button = Console.element("button", {
            type: "button",
            "aria-label": "Sort by " + header.textContent.toLowerCase(),
        }, header.textContent);
        button.addEventListener("click", () => {
            const column = header.dataset.sort;
            query.order = query.sort === column && query.order === "asc" ? "desc" : "asc";
            query.sort = column;
            query.offset = 0;
            load();
        });
        header.replaceChildren(button);
    }
}

document.addEventListener("DOMContentLoaded", () => {
    query = queryFromLocation();
    fillForm(query);
    addSortButtons();
    const form = document.getElementById("query");
    form.addEventListener("submit", (event) => {
        event.preventDefault();
        query = readForm();
        load();
    });
    form.addEventListener("reset", () => {
        setTimeout(() => {
            query = { ...Defaults };
            load();
        });
    });
    document.getElementById("previous").addEventListener("click", () => {
        query.offset = Math.max(0, query.offset - query.limit);
        load();
    });
    document.getElementById("next").addEventListener("click", () => {
        query.offset += query.limit;
        load();
    });
    stream = Console.live({
        onUpdate,
        onResync: () => {
            lastCounts = null;
            load(true);
        },
    });
    load();
});
