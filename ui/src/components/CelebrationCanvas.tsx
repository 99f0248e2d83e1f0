// Fireworks over the whole window while a clean success is shown. Pointer input passes through; the
// animation frame request and the resize listener go when the component does.
import { useEffect, useRef } from 'react';
import { createPortal } from 'react-dom';

const COLOURS = ['#0078d4', '#34A853', '#FBBC05', '#EA4335', '#6f42c1', '#17a2b8'];
const LAUNCH_EVERY_MS = 800;
const SPARKS_PER_ROCKET = 70;
const GRAVITY = 0.12;
const FADE = 0.015;

interface Rocket {
  x: number;
  y: number;
  targetY: number;
  speed: number;
  colour: string;
  exploded: boolean;
}

interface Spark {
  x: number;
  y: number;
  vx: number;
  vy: number;
  life: number;
  colour: string;
}

export function CelebrationCanvas() {
  const canvasRef = useRef<HTMLCanvasElement>(null);

  useEffect(() => {
    const canvas = canvasRef.current;
    const context = canvas?.getContext('2d');
    if (!canvas || !context) return;
    const fit = () => {
      canvas.width = window.innerWidth;
      canvas.height = window.innerHeight;
    };
    fit();
    window.addEventListener('resize', fit);

    let rockets: Rocket[] = [];
    let sparks: Spark[] = [];
    let lastLaunch = 0;
    let frame = 0;
    const dot = (x: number, y: number, radius: number, colour: string, alpha: number) => {
      context.globalAlpha = alpha;
      context.fillStyle = colour;
      context.beginPath();
      context.arc(x, y, radius, 0, Math.PI * 2);
      context.fill();
    };
    const draw = (time: number) => {
      const { width, height } = canvas;
      context.clearRect(0, 0, width, height);
      if (time - lastLaunch > LAUNCH_EVERY_MS || lastLaunch === 0) {
        lastLaunch = time || 1;
        rockets.push({
          x: Math.random() * width,
          y: height,
          targetY: height * (0.1 + Math.random() * 0.45),
          speed: 8 + Math.random() * 5,
          colour: COLOURS[Math.floor(Math.random() * COLOURS.length)],
          exploded: false,
        });
      }
      rockets = rockets.filter((rocket) => !rocket.exploded);
      for (const rocket of rockets) {
        rocket.y -= rocket.speed;
        if (rocket.y <= rocket.targetY) {
          rocket.exploded = true;
          for (let i = 0; i < SPARKS_PER_ROCKET; i++) {
            const angle = Math.random() * Math.PI * 2;
            const speed = 2 + Math.random() * 6;
            sparks.push({ x: rocket.x, y: rocket.y, vx: Math.cos(angle) * speed, vy: Math.sin(angle) * speed, life: 1, colour: rocket.colour });
          }
        }
        dot(rocket.x, rocket.y, 2.5, rocket.colour, 1);
      }
      sparks = sparks.filter((spark) => spark.life > 0);
      for (const spark of sparks) {
        spark.x += spark.vx;
        spark.y += spark.vy;
        spark.vy += GRAVITY;
        spark.life -= FADE;
        dot(spark.x, spark.y, 1.8, spark.colour, Math.max(0, spark.life));
      }
      context.globalAlpha = 1;
      frame = requestAnimationFrame(draw);
    };
    frame = requestAnimationFrame(draw);
    return () => {
      cancelAnimationFrame(frame);
      window.removeEventListener('resize', fit);
    };
  }, []);

  // At the page's top level: a screen's entry animation would otherwise confine "fixed" to the screen.
  return createPortal(<canvas ref={canvasRef} aria-hidden="true" data-testid="celebration" className="pointer-events-none fixed inset-0 z-[100]" />, document.body);
}
