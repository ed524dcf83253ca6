import QtQuick

// Glides a list to where a positioning call would put it at once (positionViewAtEnd,
// positionViewAtIndex): the call places the list, the list goes back to where it was, and this
// animation moves it there. The chat and the sidebar scroll through it.
NumberAnimation {
    id: root
    required property ListView view
    target: view
    property: "contentY"

    // `place` positions the list. Returns false (and starts nothing) when it is already there.
    function scrollTo(place) {
        const from = view.contentY
        place()
        const to = view.contentY
        if (from === to)
            return false
        view.contentY = from
        root.to = to
        restart()
        return true
    }
}
