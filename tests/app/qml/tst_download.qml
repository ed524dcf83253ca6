import QtQuick
import QtTest
import Ondrel

// The model download in the window against the tests' hub stand-in serving the tiny model: its
// size, cancelling and resuming it, and what its failures say.
TestCase {
    id: testCase
    name: "Download"
    when: windowShown
    visible: true
    width: 900
    height: 700

    Component {
        id: contentComponent
        ContentView { anchors.fill: parent }
    }

    // Each test downloads its own repository, so that none finds another's files in the cache.
    function makeContent(repository) {
        fixture.clearConsent()
        fixture.serveTinyModel(repository)
        return createTemporaryObject(contentComponent, testCase,
                                     { context: fixture.newContext(), modelRepository: repository })
    }
    function screen(content) {
        return findChild(content, "screenLoader").item
    }
    // Every text shown in `item` and below it.
    function textsUnder(item) {
        let texts = item.visible !== false && item.text !== undefined && typeof item.text === "string" ? [item.text] : []
        for (let i = 0; i < item.children.length; ++i)
            texts = texts.concat(textsUnder(item.children[i]))
        return texts
    }

    // Cancel stops the download and shows the consent screen again, now with the size the hub
    // gave and how much of it is kept; the consent is withdrawn; Download then resumes from the
    // kept part instead of starting over.
    function test_cancel_keeps_the_part_downloaded_and_download_resumes() {
        const repository = "owner/cancelled-model"
        const content = makeContent(repository)
        const manager = content.controller.manager
        tryCompare(screen(content), "objectName", "firstLaunchView")
        const sizeRow = findChild(screen(content), "downloadSizeRow")
        compare(sizeRow.text, "Approximate download size: 2091 MB (~2 GB)")
        verify(!findChild(screen(content), "resumeNote").visible)

        fixture.setHubFault("pieceBytes", 8192)
        fixture.setHubFault("delayPerChunkMs", 150)
        mouseClick(findChild(screen(content), "downloadButton"))
        tryCompare(screen(content), "objectName", "loadingView")
        tryVerify(() => manager.downloadedBytes > 40000, 20000)
        const cancel = findChild(screen(content), "cancelDownloadButton")
        verify(cancel.visible)
        mouseClick(cancel)
        tryCompare(manager.loadState, "kind", LoadState.AwaitingConsent, 5000)
        compare(screen(content).objectName, "firstLaunchView")
        verify(!fixture.consentStored())

        // The size as the hub's listing gave it: the tiny model's files, and the sentence encoder
        // as expected (this hub does not have it).
        const kept = fixture.partialDownloadBytes(repository)
        verify(kept > 0, "no partial file was kept")
        compare(manager.downloadSize, fixture.tinyModelBytes() + 91.3e6)
        const consent = screen(content)
        compare(findChild(consent, "downloadSizeRow").text, "Download size: 92 MB (~0.1 GB)")
        const note = findChild(consent, "resumeNote")
        verify(note.visible)
        verify(note.text.endsWith(" of 92 MB are already downloaded: the download goes on from where it stopped."),
               note.text)

        fixture.setHubFault("delayPerChunkMs", 0)
        mouseClick(findChild(consent, "downloadButton"))
        tryCompare(manager.loadState, "kind", LoadState.Ready, 30000)
        verify(fixture.consentStored())
        const ranges = fixture.hubTransferRanges("model.safetensors")
        compare(ranges.length, 2, ranges.join(" | "))
        compare(ranges[0], "")
        verify(/^bytes=[1-9][0-9]*-$/.test(ranges[1]), ranges[1])
        compare(fixture.partialDownloadBytes(repository), 0)
    }

    // Each failure says in plain words what happened, and only a connection problem asks to check
    // the connection; the download client's own text is one click away.
    function test_a_failed_download_says_what_happened_data() {
        return [
            { tag: "nothing listens", closed: true,
              says: "Ondrel could not reach the model hub. Check your internet connection, then try again.",
              detail: "Could not reach the model hub" },
            { tag: "server error", fault: "listingStatus", value: 500,
              says: "The model hub had a problem and could not send the model. Your connection is fine: try again later.",
              detail: "(HTTP 500)" },
            { tag: "refused", fault: "refused", value: 1,
              says: "The model hub refused to send the model.", detail: "(HTTP 403)" },
        ]
    }
    function test_a_failed_download_says_what_happened(data) {
        const content = makeContent("owner/failing-" + data.tag.replace(/ /g, "-"))
        if (data.closed)
            fixture.useClosedHub()
        else
            fixture.setHubFault(data.fault, data.value)
        tryCompare(screen(content), "objectName", "firstLaunchView")
        mouseClick(findChild(screen(content), "downloadButton"))
        tryCompare(content.controller.manager.loadState, "kind", LoadState.Error, 20000)
        const view = screen(content)
        compare(view.objectName, "downloadErrorView")
        compare(findChild(view, "errorMessage").text, data.says)
        const shown = textsUnder(view).join("\n")
        verify(!shown.includes("libcurl") && !shown.includes(" ms:") && !shown.includes(data.detail), shown)
        compare(shown.includes("Check your internet connection"), data.closed === true)

        const details = findChild(view, "errorDetails")
        verify(!details.visible)
        mouseClick(findChild(view, "errorDetailsButton"))
        verify(details.visible)
        verify(details.text.includes(data.detail), details.text)
        compare(details.text, content.controller.manager.loadState.errorDetails)
    }
}
