#pragma once

// Web addresses the launcher opens in the browser: the rental service's home
// page and the documentation pages. Each site is a setting (settings store,
// group "endpoints") whose default is the product's own site, so a
// deployment can point it elsewhere.

#include <QString>

namespace LauncherLinks {

// "endpoints/serviceHomePage": the rental service's home page ("open-website",
// the update offer without its own link, the start-up architecture notice).
QString serviceHomePage();
// "endpoints/documentationSite": the documentation site; the help page is
// "/kivo/help" and the virtual-USB page "/kivo/virtual-usb" below it.
QString helpPage();
QString virtualUsbHelpPage();
// "endpoints/documentationWiki": a page of the documentation wiki.
QString wikiPage(const QString& page);

}
