/* Motion: the page keeps still while the window is hidden or minimised and while the game runs,
   and runs no animation for a player who asks for less motion (the style sheet). At rest nothing
   moves at all: the backdrop is a still image and the notices do not blink, because under
   software rendering every change repaints the blurred glass around it. */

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
