.pragma library
// Sizes counted in 512-byte sectors as the screens show them: two decimals in the locale's number
// format and a unit of their own (every size chooses its unit by itself).

var sectorsPerTB = 2147483648
var sectorsPerGB = 2097152
var sectorsPerMB = 2048

function unit(sectors) {
    return sectors > sectorsPerTB ? "TB" : sectors > sectorsPerGB ? "GB" : "MB"
}

function amount(sectors) {
    var divisor = sectors > sectorsPerTB ? sectorsPerTB : sectors > sectorsPerGB ? sectorsPerGB : sectorsPerMB
    return Number(sectors / divisor).toLocaleString(Qt.locale(), 'f', 2)
}

function text(sectors) {
    return amount(sectors) + " " + unit(sectors)
}

// The used share (0..1) of a capacity; 0 without a capacity.
function share(used, capacity) {
    return capacity > 0 ? used / capacity : 0
}
