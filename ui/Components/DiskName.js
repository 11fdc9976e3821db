.pragma library
// A drive as the user tells it from its twins: "Disk N - model" (two drives of one model differ
// only by their disk number).

function label(drive) {
    if (!drive)
        return ""
    return drive.nameDisk ? drive.nameDisk + " - " + drive.modelNumber : String(drive.modelNumber)
}

// The same for a rich-text dialog: the drive's own strings are not markup.
function rich(drive) {
    return label(drive).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;")
}
