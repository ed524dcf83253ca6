pragma Singleton
import QtQuick

// Colours, text styles and sizes shared by every view. Colours come from the system palette, so the
// window follows the desktop's light or dark scheme; sizes are scaled from the system font.
QtObject {
    readonly property SystemPalette palette: SystemPalette { colorGroup: SystemPalette.Active }

    readonly property color accent: palette.highlight
    readonly property color text: palette.windowText
    readonly property color secondaryText: Qt.alpha(palette.windowText, 0.62)
    readonly property color tertiaryText: Qt.alpha(palette.windowText, 0.45)
    readonly property color quaternaryFill: Qt.alpha(palette.windowText, 0.06)
    readonly property color windowBackground: palette.window
    readonly property color textBackground: palette.base
    readonly property color controlBackground: Qt.tint(palette.base, Qt.alpha(palette.windowText, 0.04))
    readonly property color separator: Qt.alpha(palette.windowText, 0.14)
    readonly property color destructive: "#d0302f"
    readonly property color warning: "#f29111"

    // Text styles in pixels, scaled so that the body style matches the system font.
    readonly property FontMetrics systemFont: FontMetrics { font: Qt.application.font }
    readonly property real scale: Math.max(systemFont.font.pixelSize > 0 ? systemFont.font.pixelSize
                                                                         : systemFont.font.pointSize * 4 / 3, 12) / 13
    readonly property real bodySize: 13 * scale
    readonly property real titleSize: 22 * scale
    readonly property real title2Size: 17 * scale
    readonly property real title3Size: 15 * scale
    readonly property real headlineSize: 13 * scale
    readonly property real calloutSize: 12 * scale
    readonly property real footnoteSize: 11 * scale
    readonly property real captionSize: 11 * scale
    readonly property real caption2Size: 10 * scale

    // Gaps and margins in pixels, one scale for every view (not scaled with the font).
    readonly property int tinySpacing: 2  // the lines of one small block
    readonly property int smallSpacing: 4
    readonly property int compactSpacing: 6  // the items of a row: chips, a symbol and its label
    readonly property int spacing: 8  // controls in a row or column
    readonly property int wideSpacing: 12  // a pane's side margins, groups of controls
    readonly property int largeSpacing: 16  // around a list's content, inside boxes

    // Corner radii: small controls (buttons, chips, rows, code blocks), fields and notices, and
    // boxes (bubbles, the first launch screen's list).
    readonly property int controlRadius: 6
    readonly property int fieldRadius: 8
    readonly property int boxRadius: 10

    // The longest line of a reply or passage; the text column of the status screens; the room a
    // dialog, and a status screen, leaves at the window's sides.
    readonly property int maximumLineWidth: 600
    readonly property int statusColumnWidth: 460
    readonly property int dialogInset: 40
    readonly property int screenInset: 80
}
