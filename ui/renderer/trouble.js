/* Troubleshooting: the quick links, the install and repair actions (one at a time) and the
   modlist runs, which share the console with every other install. */

let repairRunning = false;
let mo2InstallRunning = false;
