/* Motion: the page keeps still while the window is hidden or minimised and while the game runs,
   so that it costs nothing while the player is elsewhere. The backdrop itself is a still image. */

let motionPaused = false;

function updateMotion() {
  const paused = document.visibilityState === 'hidden' || gameRunning || launchStartedAt !== 0;
  if (paused === motionPaused) return;
  motionPaused = paused;
  document.documentElement.classList.toggle('motion-paused', paused);
}

function wireMotion() {
  document.addEventListener('visibilitychange', updateMotion);
  updateMotion();
}
