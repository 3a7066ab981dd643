// The service's recent log records, newest first, followed live. The filter is applied by the
// service to what it holds and by the page to what arrives afterwards, with the same rule: the
// type equal, the text contained whatever the case of its letters.
"use strict";

// As many records as the service keeps; older ones leave the page as new ones come.
const ShownRecords = 1000;
let filter = { type: "", text: "" };
let stream = null;

function matches(record) {
    return (!filter.type || record.type === filter.type)
        && (!filter.text || record.text.toLowerCase().includes(filter.text.toLowerCase()));
}

function recordRow(record) {
    const row = Console.element("tr", { class: "type-" + record.type.toLowerCase() });
    const time = Console.element("td");
    time.append(Console.element("time", {
        datetime: new Date(record.time).toISOString(),
    }, Console.absoluteTime(record.time)));
    row.append(time, Console.element("td", {}, record.type),
        Console.element("td", { class: "text" }, record.text));
    return row;
}

function addRecords(records, highlight) {
    const body = document.getElementById("records");
    for (const record of records) {
        if (!matches(record))
            continue;
        const row = recordRow(record);
        body.prepend(row);
        if (highlight)
            Console.highlight(row);
    }
    while (body.rows.length > ShownRecords)
        body.lastElementChild.remove();
    document.getElementById("summary").textContent =
        `Log records, newest first: ${body.rows.length}`;
}

async function load() {
    const parameters = new URLSearchParams();
    if (filter.type)
        parameters.set("type", filter.type);
    if (filter.text)
        parameters.set("text", filter.text);
    try {
        const answer = await Console.get("/api/log?" + parameters.toString());
        document.getElementById("records").replaceChildren();
        addRecords(answer.records, false);
        Console.status("");
    } catch (error) {
        Console.status("The log could not be read: " + error.message, true);
    }
}

document.addEventListener("DOMContentLoaded", () => {
    const follow = document.getElementById("follow");
    document.getElementById("filter").addEventListener("submit", (event) => {
        event.preventDefault();
        filter = {
            type: document.getElementById("type").value,
            text: document.getElementById("text").value,
        };
        load();
    });
    follow.addEventListener("change", () => stream.send({ log: follow.checked }));
    stream = Console.live({
        onUpdate: (message) => addRecords(message.log || [], true),
        onResync: load,
    });
    stream.send({ log: follow.checked });
    load();
});
