.pragma library

// The maker's policy pages for a locale name: /CC/ll/s/<page> behind the web site's address,
// CC being the locale's country and ll its language.
function policyUrl(site, locale, page) {
    var base = String(site || "")
    while (base.length > 0 && base.charAt(base.length - 1) === "/")
        base = base.substring(0, base.length - 1)
    var loc = String(locale || "")
    return base + "/" + loc.substring(3, 5) + "/" + loc.substring(0, 2) + "/s/" + page
}
